// The few iconv calls the code-page tests make, answered by Windows' own code-page
// tables: on the Windows build those tests compare our CP1250 table with the system's.
// Only whole conversions of short inputs are supported (no shift states, no partial
// output), which is all the tests ask for.
#pragma once

#include <windows.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

struct plover_iconv {
    UINT from;
    UINT to;
};
using iconv_t = plover_iconv*;

inline UINT plover_iconv_codepage(const char* name) {
    if (std::strcmp(name, "UTF-8") == 0) return CP_UTF8;
    if (std::strncmp(name, "CP", 2) == 0) return static_cast<UINT>(std::atoi(name + 2));
    return 0;
}

inline iconv_t iconv_open(const char* tocode, const char* fromcode) {
    const UINT to = plover_iconv_codepage(tocode);
    const UINT from = plover_iconv_codepage(fromcode);
    if (to == 0 || from == 0) {
        errno = EINVAL;
        return reinterpret_cast<iconv_t>(-1);
    }
    return new plover_iconv{from, to};
}

inline int iconv_close(iconv_t cd) {
    delete cd;
    return 0;
}

inline size_t iconv(iconv_t cd, char** in, size_t* inleft, char** out, size_t* outleft) {
    if (!in || !*in || *inleft == 0) return 0;
    const int inLen = static_cast<int>(*inleft);
    const int wideLen = MultiByteToWideChar(cd->from, MB_ERR_INVALID_CHARS, *in, inLen, nullptr, 0);
    if (wideLen <= 0) {
        errno = EILSEQ;
        return static_cast<size_t>(-1);
    }
    std::wstring wide(static_cast<size_t>(wideLen), L'\0');
    MultiByteToWideChar(cd->from, MB_ERR_INVALID_CHARS, *in, inLen, wide.data(), wideLen);
    BOOL lossy = FALSE;
    BOOL* lossyOut = cd->to == CP_UTF8 ? nullptr : &lossy;
    const int outLen =
        WideCharToMultiByte(cd->to, 0, wide.data(), wideLen, nullptr, 0, nullptr, lossyOut);
    if (outLen <= 0 || lossy) {
        errno = EILSEQ;
        return static_cast<size_t>(-1);
    }
    if (static_cast<size_t>(outLen) > *outleft) {
        errno = E2BIG;
        return static_cast<size_t>(-1);
    }
    WideCharToMultiByte(cd->to, 0, wide.data(), wideLen, *out, outLen, nullptr, nullptr);
    *in += *inleft;
    *inleft = 0;
    *out += outLen;
    *outleft -= static_cast<size_t>(outLen);
    return 0;
}
