// Writes every document of the format tests into DIR, one file each, as fuzz seeds.
#include <cstdio>
#include <fstream>
#include <string>

#include "contactbook_documents.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        return 2;
    }
    int n = 0;
    for (const auto& c : docs::documentCases()) {
        std::string name = c.what;
        for (char& ch : name) {
            if (ch == ' ' || ch == ',') ch = '_';
        }
        std::ofstream(std::string(argv[1]) + "/" + name + ".xml", std::ios::binary) << c.text;
        ++n;
    }
    std::printf("%d documents\n", n);
    return 0;
}
