// XML for the workbook reader: a push tokenizer of its own for the package
// parts, and a small element tree for the parts that are read whole.
//
// The tokenizer takes a document in UTF-8 or UTF-16 (with or without a byte
// order mark), or in US-ASCII or ISO-8859-1 when its XML declaration names
// them; any other encoding is refused. It checks every well-formedness rule
// of XML 1.0 and of namespaces in XML, and hands out three events: the start
// of an element (its namespace-resolved name and attributes), its end, and
// character data. Names and values are views into the tokenizer's own
// buffers, valid during the event only; namespaces come as small ids, so a
// handler compares a name with one integer and one short text.
//
// Safety of every parse: nothing named by a document is ever fetched, no
// entity is ever declared or expanded: a document type declaration is
// refused with `ErrorLectura` (the damaged-file message), and so are an
// element nesting deeper than MAX_PROFUNDIDAD and a single unfinished token
// (a tag, a comment, a reference) larger than MAX_TOKEN. Malformed XML fails
// with `ErrorOrvela` whose message gives the line and column and what is
// wrong, in Spanish.
//
// The element tree names an element or attribute in a namespace by the
// namespace name, the separator SEP and the local name (`nombre(NS, "c")`);
// one without a namespace by its bare local name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "import/limites.hpp"
#include "import/tipos.hpp"

namespace lector::xml {

// Separator between the namespace name and the local name in the element
// tree. It cannot occur in an XML 1.0 document, so a name splits one way only.
inline constexpr char SEP = '\x01';

// The tree's name of `local` in namespace `ns`.
std::string nombre(std::string_view ns, std::string_view local);

// Bounds of a parse (import/limites.hpp).
using lector::MAX_PROFUNDIDAD;
using lector::MAX_TOKEN;

// The namespace name the `xml` prefix is bound to.
inline constexpr std::string_view NS_XML = "http://www.w3.org/XML/1998/namespace";

// Namespace ids of resolved names: SIN_ESPACIO for a name in no namespace,
// the id `Tokenizador::espacio` gave for a registered namespace name, OTRO
// for any other namespace (whose name is then in `uri`).
inline constexpr std::uint32_t SIN_ESPACIO = 0;
inline constexpr std::uint32_t OTRO = 0xffffffffu;

// A resolved name.
struct Nombre {
    std::uint32_t ns = SIN_ESPACIO;
    std::string_view uri;    // the namespace name; empty in no namespace
    std::string_view local;  // the local part

    bool es(std::uint32_t n, std::string_view l) const { return ns == n && local == l; }
};

struct Atributo {
    Nombre nombre;
    std::string_view valor;  // normalised as XML says
};

// Push tokenizer. A subclass handles the events; an exception thrown by a
// handler stops the parse and leaves `consumir` as it was thrown (the
// tokenizer is of no further use then).
class Tokenizador {
public:
    Tokenizador();
    virtual ~Tokenizador();
    Tokenizador(const Tokenizador&) = delete;
    Tokenizador& operator=(const Tokenizador&) = delete;

    // Registers a namespace name before the parse; names in it come with the
    // id returned (the same id for the same name).
    std::uint32_t espacio(std::string_view uri);

    // A buffer of `n` bytes to fill and hand to `consumir`.
    char* buffer(std::size_t n);
    // Tokenizes the `n` bytes just written to the buffer (at most the `n`
    // it was asked with); `final` after the last.
    void consumir(std::size_t n, bool final);

protected:
    // The attributes come in document order, without the namespace
    // declarations.
    virtual void inicio(const Nombre& nombre, const Atributo* atributos, std::size_t n) = 0;
    virtual void fin(const Nombre& nombre) = 0;
    // Character data inside the root element, in one or more pieces.
    virtual void texto(std::string_view s) = 0;

private:
    struct Estado;
    std::unique_ptr<Estado> e_;
};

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

// Builds the tree of one document fed through the Tokenizador interface.
// The tree's memory is bounded by `tope` bytes (ErrorLectura past it).
class Arbol : public Tokenizador {
public:
    explicit Arbol(std::size_t tope) : tope_(tope) {}
    // The root, once the final chunk has been parsed.
    Elemento raiz();

protected:
    void inicio(const Nombre& nombre, const Atributo* atributos, std::size_t n) override;
    void fin(const Nombre& nombre) override;
    void texto(std::string_view s) override;

private:
    void gastar(std::size_t n);

    Elemento raiz_;
    bool hay_raiz_ = false;
    std::vector<Elemento*> pila_;
    std::size_t tope_;
    std::size_t gastado_ = 0;
};

}  // namespace lector::xml
