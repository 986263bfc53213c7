#include "import/libro.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>

#include "common/errores.hpp"
#include "common/memoria.hpp"
#include "common/texto.hpp"

namespace lector {

// ---- Integer texts ----

namespace {

bool espacio_ascii(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

[[noreturn]] void no_entero(std::string_view texto) {
    throw ErrorValor("No es un número entero: «" + texto::utf8_reparado(texto) + "».");
}

}  // namespace

Entero _entero(std::string_view texto, std::string* canonico) {
    // Digits of any script and Unicode white space count as written; a text
    // of ASCII alone takes the short way.
    std::string ascii;
    std::string_view s = texto;
    if (std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
        std::size_t pos = 0;
        while (pos < s.size()) {
            const char32_t cp = texto::siguiente(s, pos);
            if (cp < 0x80) {
                ascii.push_back(static_cast<char>(cp));
            } else if (texto::es_espacio(cp)) {
                ascii.push_back(' ');
            } else if (const int d = texto::valor_digito(cp); d >= 0) {
                ascii.push_back(static_cast<char>('0' + d));
            } else {
                no_entero(texto);
            }
        }
        s = ascii;
    }
    while (!s.empty() && espacio_ascii(s.front())) s.remove_prefix(1);
    while (!s.empty() && espacio_ascii(s.back())) s.remove_suffix(1);
    bool negativo = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negativo = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) no_entero(texto);
    for (const char c : s) {
        if (c < '0' || c > '9') no_entero(texto);
    }
    while (s.size() > 1 && s.front() == '0') s.remove_prefix(1);
    Entero r;
    if (s.size() > 19) {
        r.grande = true;
    } else {
        // Accumulate toward the negative end, which holds one more value.
        std::int64_t v = 0;
        for (const char c : s) {
            const int d = c - '0';
            if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
                r.grande = true;
                break;
            }
            v = v * 10 - d;
        }
        if (!r.grande) {
            if (!negativo && v == std::numeric_limits<std::int64_t>::min()) {
                r.grande = true;
            } else {
                r.valor = negativo ? v : -v;
            }
        }
    }
    if (canonico != nullptr) {
        canonico->clear();
        if (negativo && s != "0") canonico->push_back('-');
        canonico->append(s);
    }
    return r;
}

// ---- Date formats ----

bool _es_formato_fecha(std::string_view codigo) {
    const std::size_t ultima_comilla = codigo.rfind('"');
    const std::size_t ultimo_cierre = codigo.rfind(']');
    std::size_t i = 0;
    while (i < codigo.size()) {
        const char c = codigo[i];
        if (c == '"' && ultima_comilla != std::string_view::npos && ultima_comilla > i) {
            i = codigo.find('"', i + 1) + 1;
        } else if (c == '[' && ultimo_cierre != std::string_view::npos && ultimo_cierre > i) {
            i = codigo.find(']', i + 1) + 1;
        } else if (c == '\\' && i + 1 < codigo.size() && codigo[i + 1] != '\n') {
            // The escaped character is one code point: its continuation
            // bytes are never letters, so one byte is enough to step.
            i += 2;
        } else {
            const char m = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            if (m == 'd' || m == 'm' || m == 'y') return true;
            ++i;
        }
    }
    return false;
}

// ---- Styles ----

std::vector<bool> _estilos(Paquete& z, const Relaciones& rels) {
    std::vector<bool> r;
    const std::optional<std::string> parte = _destino(rels, "/styles");
    if (!parte) return r;
    const std::optional<xml::Elemento> doc = _xml(z, *parte);
    if (!doc) return r;
    std::unordered_map<std::string, bool> personales;
    std::string clave;
    if (const xml::Elemento* formatos = doc->buscar(xml::nombre(NS, "numFmts"))) {
        formatos->iterar(xml::nombre(NS, "numFmt"), [&](const xml::Elemento& e) {
            const std::optional<std::string_view> id = e.atributo("numFmtId");
            if (!id) danado();
            _entero(*id, &clave);
            personales[clave] = _es_formato_fecha(e.atributo("formatCode").value_or(""));
        });
    }
    const xml::Elemento* xfs = doc->buscar(xml::nombre(NS, "cellXfs"));
    if (xfs == nullptr) return r;
    xfs->iterar(xml::nombre(NS, "xf"), [&](const xml::Elemento& e) {
        const Entero n = _entero(e.atributo("numFmtId").value_or("0"), &clave);
        bool fecha = !n.grande && std::find(std::begin(FORMATOS_FECHA), std::end(FORMATOS_FECHA), n.valor) !=
                                      std::end(FORMATOS_FECHA);
        if (!fecha) {
            const auto it = personales.find(clave);
            fecha = it != personales.end() && it->second;
        }
        r.push_back(fecha);
    });
    return r;
}

// ---- Shared strings ----

namespace {

// What a buffer of `cap` items of `c` costs on the heap.
std::size_t coste(const std::string&, std::size_t cap) { return memoria::bloque_texto(cap); }
template <class T>
std::size_t coste(const std::vector<T>&, std::size_t cap) {
    return cap == 0 ? 0 : memoria::bloque(cap * sizeof(T));
}

// Makes room in `c` for `n` more items, as a vector grows (to twice its
// size at least), charging the new buffer to `p` before it is made and
// giving the old one back once it is gone.
template <class C>
void sitio(C& c, std::size_t n, Presupuesto* p) {
    const std::size_t necesario = c.size() + n;
    if (necesario <= c.capacity()) return;
    const std::size_t antes = c.capacity();
    const std::size_t nueva = std::max(necesario, 2 * antes);
    if (p != nullptr) p->cargar(coste(c, nueva));
    c.reserve(nueva);
    if (p != nullptr) {
        p->cargar(coste(c, c.capacity()) - coste(c, nueva));
        p->descargar(coste(c, antes));
    }
}

// Shrinks `c` to its size, charged as `sitio` charges.
template <class C>
void ajustar(C& c, Presupuesto* p) {
    const std::size_t antes = c.capacity();
    if (antes == c.size()) return;
    if (p != nullptr) p->cargar(coste(c, c.size()));
    c.shrink_to_fit();
    if (p != nullptr) {
        p->cargar(coste(c, c.capacity()));
        p->descargar(coste(c, c.size()) + coste(c, antes));
    }
}

}  // namespace

class LectorCompartidos : public xml::Tokenizador {
public:
    LectorCompartidos(Compartidos& c, Presupuesto* p) : c_(c), presupuesto_(p), ns_(espacio(NS)) {}
    ~LectorCompartidos() override {
        // The texts of the open items go with the reader.
        if (presupuesto_ != nullptr) {
            for (const std::string& t : textos_) presupuesto_->descargar(memoria::bloque_texto(t.capacity()));
        }
    }
    LectorCompartidos(const LectorCompartidos&) = delete;
    LectorCompartidos& operator=(const LectorCompartidos&) = delete;

    // The list and its text made as small as they are, once read.
    void terminar() {
        ajustar(c_.datos_, presupuesto_);
        ajustar(c_.tramos_, presupuesto_);
    }

protected:
    void inicio(const xml::Nombre& nombre, const xml::Atributo*, std::size_t) override {
        Marco* padre = pila_.empty() ? nullptr : &pila_.back();
        Marco m;
        if (padre != nullptr) padre->hijo = true;
        if (nombre.ns == ns_) {
            if (nombre.local == "si") {
                if (c_.tramos_.size() >= MAX_COMPARTIDOS) danado();
                m.rol = Rol::rico;
                abiertos_.push_back(c_.tramos_.size());
                sitio(c_.tramos_, 1, presupuesto_);
                c_.tramos_.emplace_back(0, 0);
                if (textos_.size() < abiertos_.size()) textos_.emplace_back();
                textos_[abiertos_.size() - 1].clear();
            } else if (padre != nullptr) {
                m.rol = rol_rico(*padre, nombre.local);
            }
        }
        pila_.push_back(m);
    }

    void fin(const xml::Nombre&) override {
        const Marco m = pila_.back();
        pila_.pop_back();
        if (m.rol != Rol::rico) return;
        std::string& t = textos_[abiertos_.size() - 1];
        if (c_.datos_.size() + t.size() > MAX_PARTE) danado();
        c_.tramos_[abiertos_.back()] = {static_cast<std::uint32_t>(c_.datos_.size()),
                                        static_cast<std::uint32_t>(t.size())};
        sitio(c_.datos_, t.size(), presupuesto_);
        c_.datos_.append(t);
        abiertos_.pop_back();
    }

    void texto(std::string_view s) override {
        const Marco& m = pila_.back();
        if (m.rol != Rol::t || m.hijo) return;
        std::string& t = textos_[abiertos_.size() - 1];
        if (t.size() + s.size() > MAX_PARTE) danado();
        sitio(t, s.size(), presupuesto_);
        t.append(s);
    }

private:
    Compartidos& c_;
    Presupuesto* presupuesto_;
    const std::uint32_t ns_;
    std::vector<Marco> pila_;
    std::vector<std::size_t> abiertos_;  // positions of the open items
    std::vector<std::string> textos_;    // their texts so far, one per open item
};

Compartidos _compartidos(Paquete& z, const Relaciones& rels, Presupuesto* presupuesto) {
    Compartidos c;
    const std::optional<std::string> parte = _destino(rels, "/sharedStrings");
    if (!parte) return c;
    std::optional<Miembro> m = Miembro::abrir(z, *parte, MAX_PARTE);
    if (!m) return c;
    LectorCompartidos lector(c, presupuesto);
    recorrer(*m, lector);
    lector.terminar();
    return c;
}

// ---- The workbook record ----

Libro _abrir_libro(Paquete& z) {
    Libro l;
    l.principal = _libro(z);
    const std::optional<xml::Elemento> doc = _xml(z, l.principal);
    if (!doc) throw ErrorLectura("El fichero no es un Excel (.xlsx) válido.");
    l.relaciones = _rels(z, l.principal);
    l.hojas = _hojas(*doc, l.relaciones);
    if (const xml::Elemento* pr = doc->buscar(xml::nombre(NS, "workbookPr"))) {
        const std::optional<std::string_view> d = pr->atributo("date1904");
        if (d && (*d == "1" || *d == "true")) l.base = Fecha{1904, 1, 1};
    }
    return l;
}

const std::string& _parte_de(const Libro& libro, const std::optional<std::string>& hoja) {
    if (!hoja) return libro.hojas.front().second;
    for (const auto& [n, p] : libro.hojas) {
        if (n && *n == *hoja) return p;
    }
    throw ErrorLectura("El libro no tiene ninguna hoja llamada " + *hoja + ".");
}

void _leer_compartidos(Paquete& z, Libro& libro, Presupuesto* presupuesto) {
    libro.fechas = _estilos(z, libro.relaciones);
    libro.textos = _compartidos(z, libro.relaciones, presupuesto);
}

}  // namespace lector
