// XML for the workbook reader: a push parser over Expat set up for hostile
// input, and a small element tree for the parts that are read whole.
//
// Names are namespace-resolved: an element or attribute in a namespace is
// named by the namespace name, the separator SEP and the local name
// (`nombre(NS, "c")`); one without a namespace by its bare local name.
//
// Safety of every parse: no external entity is ever fetched and parameter
// entities are never parsed; Expat's protection against entity amplification
// stays on; a document type declaration, an element nesting deeper than
// MAX_PROFUNDIDAD and a single markup token larger than MAX_TOKEN are refused
// with `ErrorLectura` (the damaged-file message). Malformed XML fails with
// `ErrorOrvela` carrying the parser's own text and position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct XML_ParserStruct;

namespace lector::xml {

// Separator between the namespace name and the local name. It cannot occur
// in an XML 1.0 document, so a resolved name splits in one way only.
inline constexpr char SEP = '\x01';

// The resolved name of `local` in namespace `ns`.
std::string nombre(std::string_view ns, std::string_view local);

inline constexpr std::size_t MAX_PROFUNDIDAD = 256;
inline constexpr std::size_t MAX_TOKEN = 64u * 1024 * 1024;

// The damaged-file message of the workbook reader.
inline constexpr const char* DANADO = "El fichero está dañado o no es un Excel (.xlsx) válido.";

// Raises ErrorLectura with DANADO.
[[noreturn]] void danado();

// Push parser. A subclass handles the events; an exception thrown by a
// handler stops the parse and leaves `alimentar` as it was thrown.
class Analizador {
public:
    Analizador();
    virtual ~Analizador();
    Analizador(const Analizador&) = delete;
    Analizador& operator=(const Analizador&) = delete;

    // A buffer of `n` bytes to fill and hand to `analizar`.
    char* buffer(std::size_t n);
    // Parses the `n` bytes just written to the buffer; `final` after the last.
    void analizar(std::size_t n, bool final);

protected:
    // `atributos` alternates names and values and ends with a null pointer.
    virtual void inicio(const char* nombre, const char** atributos) = 0;
    virtual void fin(const char* nombre) = 0;
    virtual void texto(const char* s, std::size_t n) = 0;

private:
    static void c_inicio(void* yo, const char* nombre, const char** atributos);
    static void c_fin(void* yo, const char* nombre);
    static void c_texto(void* yo, const char* s, int n);
    static void c_doctype(void* yo, const char*, const char*, const char*, int);
    void parar(std::exception_ptr e);
    void comprobar(int estado);

    XML_ParserStruct* p_;
    std::size_t profundidad_ = 0;
    bool evento_ = false;          // an event in the chunk being parsed
    std::size_t sin_eventos_ = 0;  // bytes parsed since the last event
    std::exception_ptr error_;
};

// The value of attribute `nombre` among Expat's attributes, or none.
const char* atributo(const char** atributos, std::string_view nombre);

// A parsed element: its resolved name, attributes, the character data
// before its first child (none when there is none) and its children.
struct Elemento {
    std::string nombre;
    std::vector<std::pair<std::string, std::string>> atributos;
    std::optional<std::string> texto;
    std::vector<Elemento> hijos;

    // The value of an attribute, or none.
    std::optional<std::string_view> atributo(std::string_view n) const;
    // The first direct child named `n`, or nullptr.
    const Elemento* buscar(std::string_view n) const;
    // Calls `f` on every element named `n` of the subtree, this one
    // included, in document order.
    template <class F>
    void iterar(std::string_view n, F&& f) const {
        if (nombre == n) f(*this);
        for (const Elemento& h : hijos) h.iterar(n, f);
    }
};

// Builds the tree of one document fed through the Analizador interface.
// The tree's memory is bounded by `tope` bytes (ErrorLectura past it).
class Arbol : public Analizador {
public:
    explicit Arbol(std::size_t tope) : tope_(tope) {}
    // The root, once the final chunk has been parsed.
    Elemento raiz();

protected:
    void inicio(const char* nombre, const char** atributos) override;
    void fin(const char* nombre) override;
    void texto(const char* s, std::size_t n) override;

private:
    void gastar(std::size_t n);

    Elemento raiz_;
    bool hay_raiz_ = false;
    std::vector<Elemento*> pila_;
    std::size_t tope_;
    std::size_t gastado_ = 0;
};

}  // namespace lector::xml
