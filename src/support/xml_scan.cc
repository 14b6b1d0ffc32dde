#include "support/xml_scan.h"

#include <cstring>
#include <exception>
#include <utility>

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
}  // namespace

struct Scan::Api {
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

namespace {

const Scan::Api* expat_api() {
    // The capsule lives as long as pyexpat, which is never unloaded.
    static const Scan::Api* api = nullptr;
    if (api) return api;
    py::module_::import("pyexpat");
    auto* found = static_cast<const Scan::Api*>(PyCapsule_Import("pyexpat.expat_CAPI", 0));
    if (!found) throw py::error_already_set();
    const char kMagic[] = "pyexpat.expat_CAPI 1.";
    if (std::strncmp(found->magic, kMagic, sizeof kMagic - 1) != 0 || found->size < int(sizeof(Scan::Api)))
        throw std::runtime_error("pyexpat offers no C interface this package can use");
    return api = found;
}

}  // namespace

Scan::Scan(Events& events) : api_(expat_api()), events_(events) {
    // The separator "}" names elements as xml.etree does ("uri}local", there with a "{" in front).
    parser_ = api_->ParserCreate_MM(nullptr, nullptr, "}");
    if (!parser_) throw std::bad_alloc();
    api_->SetUserData(parser_, this);
    api_->SetElementHandler(
        parser_,
        [](void* self, const char* name, const char** attributes) {
            static_cast<Scan*>(self)->guarded([&](Events& e) { e.start(name, attributes); });
        },
        [](void* self, const char*) { static_cast<Scan*>(self)->guarded([](Events& e) { e.end(); }); });
    api_->SetStartDoctypeDeclHandler(parser_, [](void* self, const char*, const char*, const char*, int) {
        static_cast<Scan*>(self)->guarded([](Events& e) { e.doctype(); });
    });
    // Encodings beyond expat's own, as pyexpat and xml.etree accept them (Python's 8-bit codecs).
    api_->SetUnknownEncodingHandler(parser_, api_->DefaultUnknownEncodingHandler, nullptr);
}

Scan::~Scan() { api_->ParserFree(parser_); }

void Scan::stop() {
    stopped_ = true;
    // The rest of the chunk at hand is parsed without calling back.
    api_->SetElementHandler(parser_, nullptr, nullptr);
    api_->SetStartDoctypeDeclHandler(parser_, nullptr);
}

bool Scan::feed(std::string_view bytes, bool last) {
    if (failed_) return false;
    if (stopped_) return true;
    // Parse takes an int length; after a stop, the rest of a piece is still parsed (without events).
    constexpr std::size_t kPiece = 1 << 16;
    do {
        std::size_t n = std::min(bytes.size(), kPiece);
        bool final_piece = last && n == bytes.size();
        int parsed = api_->Parse(parser_, bytes.data(), int(n), final_piece);
        if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
        if (!parsed) {
            failed_ = true;
            return false;
        }
        bytes.remove_prefix(n);
    } while (!bytes.empty() && !stopped_);
    return true;
}

void scan_stream(Scan& scan, py::handle stream) {
    constexpr Py_ssize_t kChunk = 1 << 16;
    py::object read = stream.attr("read");
    while (!scan.stopped() && !scan.failed()) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        py::object chunk = read(kChunk);
        char* data;
        Py_ssize_t size;
        if (PyBytes_AsStringAndSize(chunk.ptr(), &data, &size) != 0) throw py::error_already_set();
        scan.feed({data, std::size_t(size)}, size == 0);
        if (size == 0) break;
    }
}

bool declares_doctype(py::handle stream) {
    struct Prolog final : Scan::Events {
        Scan* scan = nullptr;
        bool doctype_seen = false;
        void start(std::string_view, const char**) override { scan->stop(); }
        void end() override {}
        void doctype() override {
            doctype_seen = true;
            scan->stop();
        }
    } prolog;
    Scan scan(prolog);
    prolog.scan = &scan;
    scan_stream(scan, stream);
    return prolog.doctype_seen;
}

}  // namespace vm::xml
