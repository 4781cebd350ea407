// The XML dialect of ContactBook texts: elements written without any white space, and read
// back by substring search rather than by an XML parser. Texts from other programs are read
// by the same rules, so the odd consequences of the search (first occurrences win, a name is
// matched as a prefix, an end tag is looked for anywhere in the item) are part of the format.
//
// Reading runs in time linear in the text: an element's children are located in one pass
// over the element, and the items of a list are cut out of a list text that is never copied
// as a whole (see CutText).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "contacts/uuid.h"

// "&" -> "&amp;", then "<" -> "&lt;", then ">" -> "&gt;". Quotes stay as they are.
std::string escapeXml(std::string_view text);
// "&amp;" -> "&", then "&lt;" -> "<", then "&gt;" -> ">", each replacement in its own pass
// over the whole text; so "&amp;lt;" comes back as "<".
std::string unescapeXml(std::string_view text);

// The attributes of one element, in ascending order of names. Most elements have none, so
// the map is only allocated for the first attribute; copies are deep.
class XmlAttributes {
  public:
    using Map = std::map<std::string, std::string>;

    XmlAttributes() = default;
    XmlAttributes(std::initializer_list<Map::value_type> init)
        : map_(init.size() ? std::make_unique<Map>(init) : nullptr) {}
    XmlAttributes(const XmlAttributes& other)
        : map_(other.map_ ? std::make_unique<Map>(*other.map_) : nullptr) {}
    XmlAttributes& operator=(const XmlAttributes& other) {
        if (this != &other) map_ = other.map_ ? std::make_unique<Map>(*other.map_) : nullptr;
        return *this;
    }
    XmlAttributes(XmlAttributes&&) noexcept = default;
    XmlAttributes& operator=(XmlAttributes&&) noexcept = default;

    bool empty() const { return !map_ || map_->empty(); }
    size_t size() const { return map_ ? map_->size() : 0; }
    void clear() { map_.reset(); }
    std::string& operator[](const std::string& name) {
        if (!map_) map_ = std::make_unique<Map>();
        return (*map_)[name];
    }
    // Throws std::out_of_range when there is no such attribute.
    const std::string& at(const std::string& name) const { return map().at(name); }
    Map::const_iterator begin() const { return map().begin(); }
    Map::const_iterator end() const { return map().end(); }
    friend bool operator==(const XmlAttributes& a, const XmlAttributes& b) {
        return a.map() == b.map();
    }

  private:
    const Map& map() const {
        static const Map none;
        return map_ ? *map_ : none;
    }
    std::unique_ptr<Map> map_;
};

namespace xmlread {

inline constexpr size_t npos = std::string_view::npos;

// An element located in a text; every position is an offset into that text.
struct Found {
    size_t start;       // the "<" of the start tag
    size_t nameEnd;     // just after the name in the start tag
    size_t valueBegin;  // just after the ">" of the start tag
    size_t endTag;      // the "<" of the end tag
    size_t end;         // just after the end tag

    std::string_view attributes(std::string_view text) const {
        return text.substr(nameEnd, valueBegin - 1 - nameEnd);
    }
    std::string_view value(std::string_view text) const {
        return text.substr(valueBegin, endTag - valueBegin);
    }
    // What a list reads its items from: the value and the end tag.
    std::string_view body(std::string_view text) const {
        return text.substr(valueBegin, end - valueBegin);
    }
};

// The first "<name" with whatever stands up to the next ">", and the first "</name>".
// Nothing is found when either is missing, or when the end tag begins before the start
// tag has ended.
std::optional<Found> locate(std::string_view text, std::string_view name);

// Locates the first occurrence of each of up to kMaxNames element names in one pass over
// `text`, with the rules of locate(). `names` (none empty) must outlive the index.
class ChildIndex {
  public:
    static constexpr size_t kMaxNames = 24;
    ChildIndex(std::string_view text, const std::string_view* names, size_t count);
    std::optional<Found> find(size_t nameIndex) const;
    std::string_view text() const { return text_; }

  private:
    std::string_view text_;
    const std::string_view* names_;
    size_t count_;
    size_t starts_[kMaxNames];
    size_t ends_[kMaxNames];
};

// A list text from which items are cut one by one. After each cut the remaining text is
// the text before the item joined to the text after it, exactly as if the item had been
// erased, so a tag may form across the join. The text before the first remaining position
// is kept (it holds no complete tag of the list's items by construction); the rest is a
// view of the caller's text, which must outlive this object.
class CutText {
  public:
    explicit CutText(std::string_view text) : rest_(text) {}

    // Cuts out the span from the first `startPattern` (its ">" included: with
    // `attributes` the start tag runs on to the next ">") to the end of the first
    // `endPattern`. False, with nothing cut, when either is missing or the end tag begins
    // before the start tag has ended. The views in `span`/`found` stay valid until the next
    // call (`found` is relative to `span`).
    bool next(std::string_view startPattern, bool attributes, std::string_view endPattern,
              std::string_view& span, Found& found);

  private:
    size_t find(std::string_view pattern) const;

    std::string kept_;
    std::string_view rest_;
    std::string spanCopy_;
};

// Reads the attributes of a start tag: `text` is what stands between the element's name and
// its ">". Each attribute read is also traced as "ATTRR: name value" on standard output.
void readAttributes(std::string_view text, XmlAttributes& out);

void writeStartTag(std::string& out, std::string_view name, const XmlAttributes& attributes);
void writeEndTag(std::string& out, std::string_view name);

// Value readers. A bad boolean or integer text leaves `value` untouched.
void readBool(std::string_view text, bool& value);
void readInt(std::string_view text, int32_t& value);

}  // namespace xmlread

// The common part of every element. `text` is the element's own text (the value of a text
// element or of a URL); in a group, a contact or the book it stays empty and would be
// written right after the start tag.
class XmlElement {
  public:
    explicit XmlElement(std::string_view name) : name(name) {}
    virtual ~XmlElement() = default;
    XmlElement(const XmlElement&) = default;
    XmlElement& operator=(const XmlElement&) = default;
    XmlElement(XmlElement&&) = default;
    XmlElement& operator=(XmlElement&&) = default;

    std::string_view name;  // a literal: element names are fixed
    std::string text;
    std::string_view defaultText;  // a literal
    bool required = false;
    XmlAttributes attributes;

    std::string toXml() const {
        std::string out;
        writeXml(out);
        return out;
    }
    // Plain element: left out when its text is empty and it has no attributes.
    virtual void writeXml(std::string& out) const;

    // Reads the first such element of `text`; answers whether it was read (a required
    // element with an empty text is not).
    virtual bool fromXml(std::string_view text) {
        return readFound(text, xmlread::locate(text, name));
    }
    // Reads the element located in `text` (none: absent).
    bool readFound(std::string_view text, const std::optional<xmlread::Found>& found);
};

// A simple element holding one value. For text, `flag` means required (an empty or missing
// element fails on reading); for the other types it means always written (set for
// identifiers by the constructor).
template <typename T>
class XmlProperty {
  public:
    // A text's default is a literal, held as a view: a book of many contacts keeps no
    // copy of "" per element.
    using Default = std::conditional_t<std::is_same_v<T, std::string>, std::string_view, T>;

    XmlProperty(std::string_view name, T value, Default defaultValue, bool flag = false)
        : name(name), value(std::move(value)), defaultValue(std::move(defaultValue)), flag(flag) {}

    std::string_view name;  // a literal
    T value;
    Default defaultValue;
    bool flag;
    XmlAttributes attributes;

    std::string toXml() const {
        std::string out;
        writeXml(out);
        return out;
    }
    void writeXml(std::string& out) const;
    bool fromXml(std::string_view text) { return readFound(text, xmlread::locate(text, name)); }
    // Resets the value to its default and forgets the attributes, then reads the element
    // located in `text`. False when it is absent or, for a required text, empty. Throws
    // for a malformed identifier.
    bool readFound(std::string_view text, const std::optional<xmlread::Found>& found);
};

template <>
void XmlProperty<std::string>::writeXml(std::string& out) const;
template <>
void XmlProperty<bool>::writeXml(std::string& out) const;
template <>
void XmlProperty<int32_t>::writeXml(std::string& out) const;
template <>
void XmlProperty<Uuid::Guid>::writeXml(std::string& out) const;
template <>
bool XmlProperty<std::string>::readFound(std::string_view text,
                                         const std::optional<xmlread::Found>& found);
template <>
bool XmlProperty<bool>::readFound(std::string_view text,
                                  const std::optional<xmlread::Found>& found);
template <>
bool XmlProperty<int32_t>::readFound(std::string_view text,
                                     const std::optional<xmlread::Found>& found);
template <>
bool XmlProperty<Uuid::Guid>::readFound(std::string_view text,
                                        const std::optional<xmlread::Found>& found);

using XmlTextProperty = XmlProperty<std::string>;
using XmlBoolProperty = XmlProperty<bool>;
using XmlIntProperty = XmlProperty<int32_t>;
using XmlGuidProperty = XmlProperty<Uuid::Guid>;

template <>
inline XmlProperty<Uuid::Guid>::XmlProperty(std::string_view name, Uuid::Guid value,
                                            Uuid::Guid defaultValue, bool)
    : name(name), value(value), defaultValue(defaultValue), flag(true) {}

// Items kept in blocks of kBlock, each made once and never moved: what a book's list of
// contacts holds. One allocation per block rather than per item (a contact is larger than
// what the allocator keeps ready), so reading and dropping a book of 100,000 contacts costs
// what a tenth of it costs ten times.
template <typename T, size_t kBlock = 32>
class BlockList {
  public:
    using value_type = T;

    template <bool kConst>
    class Iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<kConst, const T*, T*>;
        using reference = std::conditional_t<kConst, const T&, T&>;
        using List = std::conditional_t<kConst, const BlockList, BlockList>;

        Iterator() = default;
        Iterator(List* list, size_t at) : list_(list), at_(at) {}
        reference operator*() const { return (*list_)[at_]; }
        pointer operator->() const { return &(*list_)[at_]; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++at_;
            return before;
        }
        friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

      private:
        List* list_ = nullptr;
        size_t at_ = 0;
    };
    using iterator = Iterator<false>;
    using const_iterator = Iterator<true>;

    BlockList() = default;
    BlockList(const BlockList& other) {
        for (const T& item : other) emplace_back(item);
    }
    BlockList& operator=(const BlockList& other) {
        if (this != &other) {
            clear();
            for (const T& item : other) emplace_back(item);
        }
        return *this;
    }
    BlockList(BlockList&& other) noexcept
        : blocks_(std::move(other.blocks_)), size_(std::exchange(other.size_, 0)) {}
    BlockList& operator=(BlockList&& other) noexcept {
        if (this != &other) {
            clear();
            blocks_ = std::move(other.blocks_);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~BlockList() { clear(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& operator[](size_t i) { return *slot(i); }
    const T& operator[](size_t i) const { return *slot(i); }
    T& at(size_t i) {
        if (i >= size_) throw std::out_of_range("BlockList::at");
        return *slot(i);
    }
    const T& at(size_t i) const {
        if (i >= size_) throw std::out_of_range("BlockList::at");
        return *slot(i);
    }
    T& front() { return *slot(0); }
    const T& front() const { return *slot(0); }
    T& back() { return *slot(size_ - 1); }
    const T& back() const { return *slot(size_ - 1); }
    iterator begin() { return {this, 0}; }
    iterator end() { return {this, size_}; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (size_ == blocks_.size() * kBlock) blocks_.push_back(std::make_unique<Block>());
        T* item = new (slot(size_)) T(std::forward<Args>(args)...);
        ++size_;
        return *item;
    }
    void push_back(const T& item) { emplace_back(item); }
    void push_back(T&& item) { emplace_back(std::move(item)); }
    void pop_back() { slot(--size_)->~T(); }
    void clear() {
        while (size_ > 0) pop_back();
        blocks_.clear();
    }

  private:
    struct Block {
        alignas(T) unsigned char bytes[sizeof(T) * kBlock];
    };
    T* slot(size_t i) const {
        return std::launder(reinterpret_cast<T*>(blocks_[i / kBlock]->bytes) + i % kBlock);
    }

    std::vector<std::unique_ptr<Block>> blocks_;
    size_t size_ = 0;
};

// A sequence of items of one kind. `minCount`/`maxCount` (-1: no upper bound) are recorded
// only, never enforced. Item must offer: a default constructor, `name`, `attributes`,
// writeXml(), `static constexpr bool kExactStartTag` (its start tag is found only without
// attributes) and readItem(span, found) answering whether the cut-out item was read.
// `Container` owns the items: a vector for the short lists inside a contact, a deque or a
// BlockList for the long lists of a book, where growing must not move the items already
// read.
template <typename Item, typename Container = std::vector<Item>>
class XmlList {
  public:
    XmlList(std::string_view name, int32_t minCount, int32_t maxCount)
        : name(name), minCount(minCount), maxCount(maxCount) {}

    std::string_view name;  // a literal
    int32_t minCount;
    int32_t maxCount;
    Container items;
    XmlAttributes attributes;

    std::string toXml() const {
        std::string out;
        writeXml(out);
        return out;
    }
    // Left out when there are no items.
    void writeXml(std::string& out) const {
        if (items.empty()) return;
        xmlread::writeStartTag(out, name, attributes);
        for (const Item& item : items) item.writeXml(out);
        xmlread::writeEndTag(out, name);
    }

    bool fromXml(std::string_view text) { return readFound(text, xmlread::locate(text, name)); }
    // False when the list is absent; otherwise reads its items until one cannot be read (a
    // list without readable items is empty, not missing).
    bool readFound(std::string_view text, const std::optional<xmlread::Found>& found) {
        items.clear();
        attributes.clear();
        if (!found) return false;
        xmlread::readAttributes(found->attributes(text), attributes);
        readItems(found->body(text));
        return true;
    }

    // Reads items from a list text (what follows the start tag, up to the end of the end
    // tag), cutting each one out so that the next one is found.
    void readItems(std::string_view listText) {
        // Read in place: items may be large.
        cutItems(listText, [&](std::string_view span, const xmlread::Found& found) {
            if (items.emplace_back().readItem(span, found)) return true;
            items.pop_back();
            return false;
        });
    }
    // The same items, each read into `item` in turn and handed to `each` rather than kept:
    // what a very long list is read with when only a little of every item is needed.
    template <typename Each>
    static void readEach(std::string_view listText, Item& item, Each&& each) {
        cutItems(listText, [&](std::string_view span, const xmlread::Found& found) {
            if (!item.readItem(span, found)) return false;
            each(static_cast<const Item&>(item));
            return true;
        });
    }

  private:
    // Hands each cut-out item to `read` until it answers false or none is left.
    template <typename Read>
    static void cutItems(std::string_view listText, Read&& read) {
        const std::string_view itemName = Item().name;
        std::string startPattern = "<" + std::string(itemName);
        if (Item::kExactStartTag) startPattern += '>';
        const std::string endPattern = "</" + std::string(itemName) + ">";
        xmlread::CutText cut(listText);
        std::string_view span;
        xmlread::Found found;
        while (cut.next(startPattern, !Item::kExactStartTag, endPattern, span, found)) {
            if (!read(span, found)) break;
        }
    }
};
