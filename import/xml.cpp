/*
 * Drives Expat and turns what it reports into virtual calls on a subclass, of which Arbol builds
 * an element tree under a memory limit. The caller alternates buffer and analizar, with final set
 * on the last chunk; the tree is taken with raiz after that. The static c_ functions are what
 * Expat calls: they hand an exception to parar, which stores it, and comprobar throws it again
 * once Expat has returned.
 */
#include "import/xml.hpp"

#include <cstring>

#include <expat.h>

#include "import/lector.hpp"

namespace lector::xml {

// For "urn:a" and "c" the result has 7 bytes: the 5 of urn:a, SEP and c. The parser is created
// with the same SEP, so the result compares equal to the names Expat reports.
std::string nombre(std::string_view ns, std::string_view local) {
    std::string r;
    r.reserve(ns.size() + 1 + local.size());
    r.append(ns);
    r.push_back(SEP);
    r.append(local);
    return r;
}

void danado() { throw ErrorLectura(DANADO); }

const char* atributo(const char** atributos, std::string_view nombre) {
    for (const char** a = atributos; *a != nullptr; a += 2) {
        if (nombre == *a) return a[1];
    }
    return nullptr;
}

// ---- Analizador ----

Analizador::Analizador() : p_(XML_ParserCreateNS(nullptr, SEP)) {
    if (p_ == nullptr) throw std::bad_alloc();
    XML_SetUserData(p_, this);
    XML_SetElementHandler(p_, c_inicio, c_fin);
    XML_SetCharacterDataHandler(p_, c_texto);
    XML_SetStartDoctypeDeclHandler(p_, c_doctype);
    // No external entity handler is set: external entities are never read.
    XML_SetParamEntityParsing(p_, XML_PARAM_ENTITY_PARSING_NEVER);
}

Analizador::~Analizador() { XML_ParserFree(p_); }

// An exception must not unwind through Expat's C frames, so it is kept here. Expat may still
// deliver an event after the stop; the first error is the cause and is not replaced.
void Analizador::parar(std::exception_ptr e) {
    if (!error_) error_ = std::move(e);
    XML_StopParser(p_, static_cast<XML_Bool>(0));
}

void Analizador::c_inicio(void* yo, const char* nombre, const char** atributos) {
    auto* a = static_cast<Analizador*>(yo);
    try {
        // Depth 256 still passes; 257 is refused before the subclass sees the element.
        if (++a->profundidad_ > MAX_PROFUNDIDAD) danado();
        a->evento_ = true;
        a->inicio(nombre, atributos);
    } catch (...) {
        a->parar(std::current_exception());
    }
}

void Analizador::c_fin(void* yo, const char* nombre) {
    auto* a = static_cast<Analizador*>(yo);
    try {
        --a->profundidad_;
        a->evento_ = true;
        a->fin(nombre);
    } catch (...) {
        a->parar(std::current_exception());
    }
}

void Analizador::c_texto(void* yo, const char* s, int n) {
    auto* a = static_cast<Analizador*>(yo);
    try {
        a->evento_ = true;
        a->texto(s, static_cast<std::size_t>(n));
    } catch (...) {
        a->parar(std::current_exception());
    }
}

void Analizador::c_doctype(void* yo, const char*, const char*, const char*, int) {
    // Spreadsheet programs never write a document type declaration; one in a
    // package part can only be there to declare entities.
    auto* a = static_cast<Analizador*>(yo);
    try {
        danado();
    } catch (...) {
        a->parar(std::current_exception());
    }
}

char* Analizador::buffer(std::size_t n) {
    void* b = XML_GetBuffer(p_, static_cast<int>(n));
    if (b == nullptr) throw std::bad_alloc();
    return static_cast<char*>(b);
}

void Analizador::comprobar(int estado) {
    // The stored exception goes first: the stop it caused also makes Expat return an error, whose
    // text would hide the cause.
    if (error_) std::rethrow_exception(error_);
    if (estado == XML_STATUS_ERROR) {
        const XML_Error codigo = XML_GetErrorCode(p_);
        if (codigo == XML_ERROR_NO_MEMORY) throw std::bad_alloc();
        if (codigo == XML_ERROR_AMPLIFICATION_LIMIT_BREACH) danado();
        std::string m = XML_ErrorString(codigo);
        m += ": línea " + std::to_string(XML_GetCurrentLineNumber(p_)) + ", columna " +
             std::to_string(XML_GetCurrentColumnNumber(p_));
        throw ErrorOrvela(m);
    }
}

void Analizador::analizar(std::size_t n, bool final) {
    evento_ = false;
    comprobar(XML_ParseBuffer(p_, static_cast<int>(n), static_cast<XML_Bool>(final ? 1 : 0)));
    // Expat holds back an unfinished token (a tag, a comment, an attribute
    // value) whole: input that gives no event at all is what it holds.
    sin_eventos_ = evento_ ? 0 : sin_eventos_ + n;
    // With chunks of 1 MiB, 64 in a row without an event reach the limit exactly and pass; the
    // next one is refused.
    if (sin_eventos_ > MAX_TOKEN) danado();
}

// ---- Elemento ----

std::optional<std::string_view> Elemento::atributo(std::string_view n) const {
    for (const auto& [k, v] : atributos) {
        if (k == n) return std::string_view(v);
    }
    return std::nullopt;
}

const Elemento* Elemento::buscar(std::string_view n) const {
    for (const Elemento& h : hijos) {
        if (h.nombre == n) return &h;
    }
    return nullptr;
}

// ---- Arbol ----

void Arbol::gastar(std::size_t n) {
    gastado_ += n;
    if (gastado_ > tope_) danado();
}

void Arbol::inicio(const char* nombre, const char** atributos) {
    Elemento* e;
    if (pila_.empty()) {
        // Expat reports one root only.
        e = &raiz_;
        hay_raiz_ = true;
    } else {
        // Adding a child may move its siblings in memory, but pila_ holds only open elements and
        // the siblings are closed, so no pointer in it goes stale.
        pila_.back()->hijos.emplace_back();
        e = &pila_.back()->hijos.back();
    }
    e->nombre = nombre;
    std::size_t coste = sizeof(Elemento) + e->nombre.size();
    for (const char** a = atributos; *a != nullptr; a += 2) {
        e->atributos.emplace_back(a[0], a[1]);
        coste += sizeof(std::pair<std::string, std::string>) + std::strlen(a[0]) + std::strlen(a[1]);
    }
    gastar(coste);
    pila_.push_back(e);
}

void Arbol::fin(const char*) { pila_.pop_back(); }

void Arbol::texto(const char* s, std::size_t n) {
    Elemento* e = pila_.back();
    // Of a text x, a child and a text y, only x is kept. Expat may split one text over several
    // calls, hence the append below.
    if (!e->hijos.empty()) return;
    gastar(n);
    if (!e->texto) e->texto.emplace();
    e->texto->append(s, n);
}

// Moves the tree out, so it can be taken only once.
Elemento Arbol::raiz() {
    if (!hay_raiz_) throw ErrorOrvela("no element found");
    return std::move(raiz_);
}

}  // namespace lector::xml
