// The strict expat pass behind xml::Decode, and the text readers of the leaf values.
#include <expat.h>

#include <cctype>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>

#include "address_space/opcuatypesxsd/xml_schema.h"

namespace velmora::opcuatypesxsd::xml {

namespace {

// Strips whitespace from both ends without copying; the result points into `s`. Text made only of
// whitespace comes out empty, which the number and boolean readers take for 0 and false.
std::string_view Trim(std::string_view s) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Reads a whole decimal number in the range of T. Blank text gives 0. For uint8_t, 255 is
// accepted, 256 is out of range, and -1 is invalid because from_chars knows no minus sign for
// unsigned types.
template <class T>
Error ParseInteger(std::string_view text, T& out) {
    std::string_view s = Trim(text);
    if (s.empty()) {
        out = 0;
        return {};
    }
    std::string_view digits = s;
    if constexpr (std::is_signed_v<T>) {
        // from_chars does not accept a leading plus, so it is dropped first; unsigned types keep
        // it and refuse it.
        if (digits.front() == '+') digits.remove_prefix(1);  // "-" is read by from_chars itself
        if (!digits.empty() && digits.front() == '+') return Error::Text("invalid number " + Quoted(s));
    }
    T v{};
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec == std::errc::result_out_of_range) return Error::Text("number " + Quoted(s) + " out of range");
    // from_chars stops at the first character that does not fit and still reports success: 12a
    // would give 12. Comparing `end` with the end of the text refuses such leftovers.
    if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty())
        return Error::Text("invalid number " + Quoted(s));
    // Assigned only now, so a failure leaves `out` as it was.
    out = v;
    return {};
}

// Works like ParseInteger, but drops one leading plus for both types. The range is that of T: 1e39
// is fine as a double and out of range as a float.
template <class T>
Error ParseFloating(std::string_view text, T& out) {
    std::string_view s = Trim(text);
    if (s.empty()) {
        out = 0;
        return {};
    }
    std::string_view digits = s;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return Error::Text("invalid number " + Quoted(s));
    T v{};
    // The general format takes plain and exponent notation, so 1e3 gives 1000, as well as INF and
    // NaN in any letter case.
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) return Error::Text("number " + Quoted(s) + " out of range");
    if (ec != std::errc() || end != digits.data() + digits.size()) return Error::Text("invalid number " + Quoted(s));
    out = v;
    return {};
}

}  // namespace

// Text is kept exactly as it stands, surrounding whitespace included; the number and boolean
// readers trim theirs.
Error ParseText(std::string_view text, std::string& out) {
    out.assign(text);
    return {};
}

// Only the listed spellings count, after trimming: True is accepted, tRUE and yes are errors.
// Blank text is false.
Error ParseText(std::string_view text, bool& out) {
    std::string_view s = Trim(text);
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
        out = false;
        return {};
    }
    if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
        out = true;
        return {};
    }
    return Error::Text("invalid boolean " + Quoted(s));
}

// One overload per width, so that the type of the record's field sets the accepted range.
Error ParseText(std::string_view text, int8_t& out) { return ParseInteger(text, out); }
Error ParseText(std::string_view text, uint8_t& out) { return ParseInteger(text, out); }
Error ParseText(std::string_view text, int16_t& out) { return ParseInteger(text, out); }
Error ParseText(std::string_view text, uint16_t& out) { return ParseInteger(text, out); }
Error ParseText(std::string_view text, int32_t& out) { return ParseInteger(text, out); }
Error ParseText(std::string_view text, uint32_t& out) { return ParseInteger(text, out); }
Error ParseText(std::string_view text, int64_t& out) { return ParseInteger(text, out); }
Error ParseText(std::string_view text, uint64_t& out) { return ParseInteger(text, out); }
Error ParseText(std::string_view text, float& out) { return ParseFloating(text, out); }
Error ParseText(std::string_view text, double& out) { return ParseFloating(text, out); }

// The text is passed on untrimmed, and blank text gets no default here, unlike the numbers.
Error ParseText(std::string_view text, opc::DateTime& out) {
    auto t = opc::DateTime::ParseRFC3339(text);
    if (!t) return t.error();
    out = *t;
    return {};
}

namespace detail {
// std::vector<bool> packs its items into bits, so there is no bool object to point at. The target
// is the vector itself, and the item is appended when its element closes; an item that does not
// parse appends nothing.
const ElementSchema& BoolItemSchema() {
    static const ElementSchema s{{}, {}, [](void* o, std::string& text, std::string_view) {
                                     bool b = false;
                                     if (Error e = ParseText(text, b)) return e;
                                     static_cast<std::vector<bool>*>(o)->push_back(b);
                                     return Error{};
                                 }};
    return s;
}
}  // namespace detail

namespace {

// Far deeper than any nodeset nests its elements; it bounds the records' own nesting
// (variants in variants, diagnostic infos in diagnostic infos), which later conversions
// walk recursively.
constexpr size_t kMaxDepth = 256;

// Drops the prefix, so uax:Int32 becomes Int32. Prefixes are not resolved to namespace URIs:
// elements that differ only in prefix are treated alike.
std::string_view LocalName(std::string_view qname) {
    size_t colon = qname.rfind(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// The five entities XML defines by itself, usable without a declaration.
bool IsPredefinedEntity(std::string_view name) {
    return name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
}

// State of one open element. Skipped elements get a frame too, so that starts and ends stay
// paired.
struct Frame {
    void* Object = nullptr;
    const ElementSchema* Schema = nullptr;  // nullptr: the element is skipped with its content
    std::string Text;
    // Byte offset in the document just behind the start tag.
    size_t InnerStart = 0;
    std::string_view Name;  // for error texts: the field's name, which outlives the element
};

// Drives Expat over one document and writes into the records as its events arrive. The stack holds
// a frame per open element: OnStart finds the target through the parent's schema, OnText gathers
// characters, OnEnd converts them. An object serves a single Run, since the error and the done
// flag are never reset.
class Reader {
public:
    Reader(std::string_view doc, Target root) : doc_(doc), root_(root) {}

    Error Run() {
        // Expat would follow a UTF-16 byte order mark whatever encoding it is told; a
        // document in UTF-16 or UTF-32 begins with one or with a zero byte.
        if (doc_.starts_with("\xFE\xFF") || doc_.starts_with("\xFF\xFE") ||
            doc_.substr(0, 4).find('\0') != std::string_view::npos)
            return Error::Text("xml: line 1: a UTF-16 or UTF-32 document refused, only UTF-8 is read");
        // The deleter frees the parser on each return path; p_ is a plain copy of the pointer for
        // the callbacks and is valid only while Run is active. Naming UTF-8 here overrides the
        // document's own declaration, which OnDecl checks.
        std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> parser(XML_ParserCreate("UTF-8"),
                                                                                            &XML_ParserFree);
        if (!parser) return Error::Text("xml: cannot create the parser");
        p_ = parser.get();
        XML_SetUserData(p_, this);
        XML_SetElementHandler(p_, &Reader::OnStart, &Reader::OnEnd);
        XML_SetCharacterDataHandler(p_, &Reader::OnText);
        XML_SetXmlDeclHandler(p_, &Reader::OnDecl);
        // A default handler turns off the expansion of internally declared entities in
        // content: their references arrive here instead, and fail.
        XML_SetDefaultHandler(p_, &Reader::OnDefault);
        // This handler and the default handler both end in Fail, so an entity reference that Expat
        // leaves unexpanded stops the read by either route.
        XML_SetSkippedEntityHandler(p_, &Reader::OnSkippedEntity);
        XML_SetParamEntityParsing(p_, XML_PARAM_ENTITY_PARSING_NEVER);

        // Expat copies what it is given into a buffer of its own: small pieces keep that
        // buffer small instead of a second copy of the document.
        std::string_view rest = doc_;
        constexpr size_t kChunk = size_t(64) << 10;
        // The last piece is marked by `rest` being empty after the cut: 150000 bytes go in as
        // 65536, 65536 and 18928, the third one final. An empty document still makes one call, so
        // that Expat can report the missing element.
        do {
            std::string_view chunk = rest.substr(0, kChunk);
            rest.remove_prefix(chunk.size());
            if (XML_Parse(p_, chunk.data(), static_cast<int>(chunk.size()), rest.empty()) != XML_STATUS_OK) {
                // The order matters: stopping from a callback makes XML_Parse fail as aborted, so
                // a recorded error comes first, then the intended stop after the document element,
                // and only then Expat's own syntax errors.
                if (err_) return err_;
                if (done_ && XML_GetErrorCode(p_) == XML_ERROR_ABORTED) return {};
                return Error::Text("xml: line " + std::to_string(XML_GetCurrentLineNumber(p_)) + ", column " +
                                   std::to_string(XML_GetCurrentColumnNumber(p_)) + ": " +
                                   XML_ErrorString(XML_GetErrorCode(p_)));
            }
        } while (!rest.empty() && !done_);
        if (err_) return err_;
        if (!done_) return Error::Text("xml: no element found");
        return {};
    }

private:
    static Reader& Self(void* ud) { return *static_cast<Reader*>(ud); }

    // Records the first failure with its line and stops the parser for good; later calls change
    // nothing. An inner error is appended behind the words.
    void Fail(std::string what, const Error& inner = {}) {
        if (err_) return;
        std::string words = "xml: line " + std::to_string(XML_GetCurrentLineNumber(p_)) + ": " + what;
        err_ = inner ? Error::Wrap(words + ": ", inner) : Error::Text(words);
        XML_StopParser(p_, XML_FALSE);
    }

    // Expat may still deliver some events after a stop, such as the end of an empty element
    // stopped in its start, so the element and text handlers ask this first.
    bool Stopped() const { return err_ || done_; }

    // The raw text of the event being reported, when it comes straight from the document.
    std::string_view Raw() const {
        // The index counts from the start of the input across all pieces, so it can be used on
        // doc_ directly. The range test comes before substr, which throws for a start beyond the
        // end.
        XML_Index at = XML_GetCurrentByteIndex(p_);
        int count = XML_GetCurrentByteCount(p_);
        if (at < 0 || count <= 0 || static_cast<size_t>(at) > doc_.size()) return {};
        return doc_.substr(static_cast<size_t>(at), static_cast<size_t>(count));
    }

    // Attribute values have their entity references replaced before any handler sees
    // them, so the start tag as written is searched for references instead.
    bool CheckEntityReferences(std::string_view tag) {
        for (size_t i = tag.find('&'); i != std::string_view::npos; i = tag.find('&', i + 1)) {
            // Character references such as &#65; name no entity and may stay.
            if (i + 1 < tag.size() && tag[i + 1] == '#') continue;
            size_t semi = tag.find(';', i);
            // For &amp; the semicolon is four places after the ampersand, which leaves a name of
            // three characters. Without a semicolon the name is empty and is refused.
            std::string_view name = tag.substr(i + 1, semi == std::string_view::npos ? 0 : semi - i - 1);
            if (!IsPredefinedEntity(name)) {
                Fail("entity reference &" + std::string(name) + "; not allowed");
                return false;
            }
        }
        return true;
    }

    static void OnStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
        Reader& r = Self(ud);
        if (r.Stopped()) return;
        // Tested before the push: 256 elements may be open at once, and the 257th fails. Skipped
        // elements count as well.
        if (r.stack_.size() >= kMaxDepth) {
            r.Fail("elements nested deeper than " + std::to_string(kMaxDepth));
            return;
        }
        std::string_view raw = r.Raw();
        if (!r.CheckEntityReferences(raw)) return;

        Frame f;
        const std::string_view local = LocalName(name);
        f.Name = "document element";
        // The document element takes the root target whatever it is called; its name is not
        // compared.
        if (r.stack_.empty()) {
            f.Object = r.root_.Object;
            f.Schema = r.root_.Schema;
        } else if (const Frame& parent = r.stack_.back(); parent.Schema) {
            // Searches the record's own fields first, then those of its base records. The object
            // is an untyped pointer, so each step to a base must also convert it through ToBase.
            // Without a match the schema stays null and the whole subtree is skipped.
            void* obj = parent.Object;
            for (const ElementSchema* s = parent.Schema; s && !f.Schema;) {
                for (const ElementField& e : s->Elements) {
                    if (e.Name == local) {
                        // The target points into the parent's record. The next sibling is opened
                        // only after this frame is gone, so a list that grows then moves no item
                        // still being read.
                        Target t = e.Open(obj);
                        f.Name = e.Name;
                        f.Object = t.Object;
                        f.Schema = t.Schema;
                        break;
                    }
                }
                if (f.Schema || !s->Base) break;
                obj = s->ToBase(obj);
                s = s->Base;
            }
        }
        if (f.Schema) {
            // Attributes come first as written, then those a document type declaration
            // defaults; the declaration is skipped, so only the written ones count.
            const int written = XML_GetSpecifiedAttributeCount(r.p_);
            // The list alternates names and values, and the count covers both: two written
            // attributes give 4, and the loop visits positions 0 and 2.
            for (const XML_Char** a = attrs; a < attrs + written && a[0]; a += 2) {
                std::string_view an = LocalName(a[0]);
                // Starts again from the full object for each attribute, because the walk to the
                // bases moves the pointer. An attribute found in no schema is ignored.
                void* obj = f.Object;
                for (const ElementSchema* s = f.Schema; s;) {
                    const AttributeField* hit = nullptr;
                    for (const AttributeField& af : s->Attributes)
                        if (af.Name == an) {
                            hit = &af;
                            break;
                        }
                    if (hit) {
                        if (Error e = hit->Set(obj, a[1])) {
                            r.Fail("attribute " + Quoted(an) + " of " + Quoted(local), e);
                            return;
                        }
                        break;
                    }
                    if (!s->Base) break;
                    obj = s->ToBase(obj);
                    s = s->Base;
                }
            }
        }
        XML_Index at = XML_GetCurrentByteIndex(r.p_);
        // A start tag of 7 bytes at offset 100 gives 107; if the end tag then begins at 120, OnEnd
        // cuts out the 13 bytes between as the inner text.
        f.InnerStart = static_cast<size_t>(at < 0 ? 0 : at) + raw.size();
        r.stack_.push_back(std::move(f));
    }

    static void OnEnd(void* ud, const XML_Char*) {
        Reader& r = Self(ud);
        if (r.Stopped() || r.stack_.empty()) return;
        Frame f = std::move(r.stack_.back());
        r.stack_.pop_back();
        // Only schemas with an End convert something here; records made of children were already
        // filled while those children closed.
        if (f.Schema && f.Schema->End) {
            XML_Index at = XML_GetCurrentByteIndex(r.p_);
            std::string_view inner;
            if (at >= 0 && static_cast<size_t>(at) > f.InnerStart && static_cast<size_t>(at) <= r.doc_.size())
                inner = r.doc_.substr(f.InnerStart, static_cast<size_t>(at) - f.InnerStart);
            if (Error e = f.Schema->End(f.Object, f.Text, inner)) {
                r.Fail("element " + Quoted(f.Name), e);
                return;
            }
        }
        if (r.stack_.empty()) {
            // Only the document element is read: whatever follows it is left alone.
            r.done_ = true;
            // Ends XML_Parse with an abort, which Run takes for success because done_ is already
            // set.
            XML_StopParser(r.p_, XML_FALSE);
        }
    }

    static void OnText(void* ud, const XML_Char* s, int len) {
        Reader& r = Self(ud);
        if (r.Stopped() || r.stack_.empty()) return;
        Frame& f = r.stack_.back();
        // Expat may split one run of text over several calls, for instance where a piece of the
        // document ends, so the text is appended and converted only in OnEnd.
        if (f.Schema && f.Schema->End) f.Text.append(s, static_cast<size_t>(len));
    }

    static void OnDecl(void* ud, const XML_Char*, const XML_Char* encoding, int) {
        Reader& r = Self(ud);
        // A declaration without an encoding means UTF-8 here.
        if (!encoding) return;
        std::string e(encoding);
        // Encoding names ignore letter case, so utf-8 passes too.
        for (char& c : e) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (e != "UTF-8") r.Fail("encoding " + Quoted(encoding) + " refused, only UTF-8 is read");
    }

    static void OnDefault(void* ud, const XML_Char* s, int len) {
        Reader& r = Self(ud);
        // Comments, processing instructions and other markup without a handler also arrive here;
        // only text beginning with an ampersand inside an element is a reference.
        if (r.Stopped() || r.stack_.empty() || len <= 0 || s[0] != '&') return;
        std::string_view ref(s, static_cast<size_t>(len));
        r.Fail("entity reference " + std::string(ref) + " not allowed");
    }

    static void OnSkippedEntity(void* ud, const XML_Char* name, int) {
        Self(ud).Fail("entity reference &" + std::string(name) + "; not allowed");
    }

    std::string_view doc_;
    Target root_;
    XML_Parser p_ = nullptr;
    // Empty before the document element opens and again once it has closed.
    std::vector<Frame> stack_;
    Error err_;
    bool done_ = false;
};

}  // namespace

// The records are filled while the document is read, so a failure can leave the target partly
// written.
Error Decode(std::string_view document, Target root) { return Reader(document, root).Run(); }

}  // namespace velmora::opcuatypesxsd::xml
