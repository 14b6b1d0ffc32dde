#include "support/xml_scan.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vm::xml {

// pyexpat's C interface ("pyexpat.expat_CAPI", declared in CPython's pyexpat.h).  That header needs
// expat.h, which a machine may lack, so the layout is restated here: a versioned table that only
// ever grows at its end, of which this is the part every CPython since 3.x ships (magic "... 1.1").
namespace {
using Parser = void*;
using StartHandler = void (*)(void*, const char*, const char**);
using EndHandler = void (*)(void*, const char*);
using DoctypeHandler = void (*)(void*, const char*, const char*, const char*, int);
using UnknownEncodingHandler = int (*)(void*, const char*, void*);

struct Api {
    char* magic;
    int size;
    int major, minor, micro;
    const char* (*ErrorString)(int code);
    int (*GetErrorCode)(Parser);
    unsigned long long (*GetErrorColumnNumber)(Parser);  // XML_Size: as wide as a pointer here
    unsigned long long (*GetErrorLineNumber)(Parser);
    int (*Parse)(Parser, const char*, int, int);
    Parser (*ParserCreate_MM)(const char* encoding, const void* memsuite, const char* separator);
    void (*ParserFree)(Parser);
    void (*SetCharacterDataHandler)(Parser, void*);
    void (*SetCommentHandler)(Parser, void*);
    void (*SetDefaultHandlerExpand)(Parser, void*);
    void (*SetElementHandler)(Parser, StartHandler, EndHandler);
    void (*SetNamespaceDeclHandler)(Parser, void*, void*);
    void (*SetProcessingInstructionHandler)(Parser, void*);
    void (*SetUnknownEncodingHandler)(Parser, UnknownEncodingHandler, void*);
    void (*SetUserData)(Parser, void*);
    void (*SetStartDoctypeDeclHandler)(Parser, DoctypeHandler);
    int (*SetEncoding)(Parser, const char*);
    UnknownEncodingHandler DefaultUnknownEncodingHandler;
    int (*SetHashSalt)(Parser, unsigned long);
};

static_assert(sizeof(unsigned long long) == sizeof(void*), "XML_Size is restated as pointer-wide");

const Api* expat_api() {
    // The capsule lives as long as pyexpat, which is never unloaded.
    static const Api* api = nullptr;
    if (api) return api;
    py::module_::import("pyexpat");
    auto* found = static_cast<const Api*>(PyCapsule_Import("pyexpat.expat_CAPI", 0));
    if (!found) throw py::error_already_set();
    const char kMagic[] = "pyexpat.expat_CAPI 1.";
    if (std::strncmp(found->magic, kMagic, sizeof kMagic - 1) != 0 || found->size < int(sizeof(Api)))
        throw std::runtime_error("pyexpat offers no C interface this package can use");
    return api = found;
}

// A parser that stops at the first element or document type declaration, whichever comes first.
class Prolog {
public:
    Prolog() : api_(expat_api()) {
        parser_ = api_->ParserCreate_MM(nullptr, nullptr, nullptr);
        if (!parser_) throw std::bad_alloc();
        api_->SetUserData(parser_, this);
        api_->SetElementHandler(parser_, [](void* self, const char*, const char**) { static_cast<Prolog*>(self)->stop(); },
                                nullptr);
        api_->SetStartDoctypeDeclHandler(parser_, [](void* self, const char*, const char*, const char*, int) {
            static_cast<Prolog*>(self)->doctype = true;
            static_cast<Prolog*>(self)->stop();
        });
        // Encodings beyond expat's own, as pyexpat and xml.etree accept them (Python's 8-bit codecs).
        api_->SetUnknownEncodingHandler(parser_, api_->DefaultUnknownEncodingHandler, nullptr);
    }
    ~Prolog() { api_->ParserFree(parser_); }
    Prolog(const Prolog&) = delete;
    Prolog& operator=(const Prolog&) = delete;

    // Feeds the next bytes (`last` for the end of the document); false once nothing more needs
    // reading: stopped, or the text is not well-formed XML.
    bool feed(const char* data, std::size_t size, bool last) {
        // Parse takes an int length; after a stop the rest of a piece is parsed without calling back.
        constexpr std::size_t kPiece = 1 << 16;
        do {
            std::size_t n = std::min(size, kPiece);
            if (!api_->Parse(parser_, data, int(n), last && n == size)) return false;
            data += n;
            size -= n;
        } while (size && !stopped_);
        return !stopped_;
    }

    bool doctype = false;

private:
    void stop() {
        stopped_ = true;
        api_->SetElementHandler(parser_, nullptr, nullptr);
        api_->SetStartDoctypeDeclHandler(parser_, nullptr);
    }

    const Api* api_;
    void* parser_;
    bool stopped_ = false;
};

}  // namespace

bool declares_doctype(py::handle stream) {
    constexpr Py_ssize_t kChunk = 1 << 16;
    Prolog prolog;
    py::object read = stream.attr("read");
    for (;;) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        py::object chunk = read(kChunk);
        char* data;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw py::error_already_set();
        if (!prolog.feed(data, std::size_t(size), size == 0) || size == 0) break;
    }
    return prolog.doctype;
}

}  // namespace vm::xml
