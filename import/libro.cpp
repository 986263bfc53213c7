#include "import/libro.hpp"

#include <algorithm>
#include <cassert>
#include <exception>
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

// Receives the text as it was given, not the stripped form, and repairs its UTF-8 so that the
// message can be shown.
[[noreturn]] void no_entero(std::string_view texto) {
    throw ErrorValor("No es un número entero: «" + texto::utf8_reparado(texto) + "».");
}

}  // namespace

Entero _entero(std::string_view texto, std::string* canonico) {
    // Digits of any script and Unicode white space count as written; a text
    // of ASCII alone takes the short way.
    std::string ascii;
    // `s` may later view `ascii`, which is therefore declared outside the block that fills it.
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
                // Each digit is replaced by its ASCII equal, so full-width "１２" goes on as "12".
                ascii.push_back(static_cast<char>('0' + d));
            } else {
                no_entero(texto);
            }
        }
        s = ascii;
    }
    while (!s.empty() && espacio_ascii(s.front())) s.remove_prefix(1);
    while (!s.empty() && espacio_ascii(s.back())) s.remove_suffix(1);
    // At most one sign, directly before the digits: "+-5" and "- 5" both fail the digit check
    // below.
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
    // Leading zeros are gone by now, and the 64-bit limits have 19 digits, so a longer text is out
    // of range without any arithmetic.
    if (s.size() > 19) {
        r.grande = true;
    } else {
        // Accumulate toward the negative end, which holds one more value.
        std::int64_t v = 0;
        for (const char c : s) {
            const int d = c - '0';
            // Tests before multiplying, because signed overflow is undefined. With `v` at
            // -922337203685477580, the digit 8 passes and reaches the minimum exactly, while 9
            // raises the bound to -922337203685477579 and marks the number as large.
            if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) {
                r.grande = true;
                break;
            }
            v = v * 10 - d;
        }
        if (!r.grande) {
            // The minimum has no positive counterpart: 9223372036854775808 is large, but with a
            // minus sign it fits.
            if (!negativo && v == std::numeric_limits<std::int64_t>::min()) {
                r.grande = true;
            } else {
                r.valor = negativo ? v : -v;
            }
        }
    }
    // Filled for large values too. "-007" gives "-7" and "-0" gives "0". The string must not be
    // the one `texto` views, as it is cleared before the digits are copied.
    if (canonico != nullptr) {
        canonico->clear();
        if (negativo && s != "0") canonico->push_back('-');
        canonico->append(s);
    }
    return r;
}

// ---- Escapes in texts ----

namespace {

// The code unit of the escape at `p` in `s`, if one stands there.
bool escape_en(const std::string& s, std::size_t p, char32_t& unidad) {
    if (s.size() - p < 7 || s[p] != '_' || s[p + 1] != 'x' || s[p + 6] != '_') return false;
    char32_t u = 0;
    for (std::size_t i = p + 2; i < p + 6; ++i) {
        const char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<unsigned>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<unsigned>(c - 'a' + 10);
        } else {
            return false;
        }
        u = u * 16 + d;
    }
    unidad = u;
    return true;
}

}  // namespace

void _desescapar(std::string& s, std::size_t desde) {
    std::size_t i = s.find("_x", desde);
    if (i == std::string::npos) return;
    // Every escape is longer than the character it gives: the text is
    // rewritten in place, behind the read.
    std::string r;
    std::size_t d = i;
    while (i < s.size()) {
        char32_t u = 0;
        if (s[i] == '_' && escape_en(s, i, u)) {
            char32_t baja = 0;
            if (u >= 0xD800 && u <= 0xDBFF && escape_en(s, i + 7, baja) && baja >= 0xDC00 && baja <= 0xDFFF) {
                r.clear();
                texto::anadir(r, 0x10000 + ((u - 0xD800) << 10) + (baja - 0xDC00));
                s.replace(d, r.size(), r);
                d += r.size();
                i += 14;
                continue;
            }
            if (u < 0xD800 || u > 0xDFFF) {
                r.clear();
                texto::anadir(r, u);
                s.replace(d, r.size(), r);
                d += r.size();
                i += 7;
                continue;
            }
            // A lone surrogate stays as written.
            for (std::size_t k = 0; k < 7; ++k) s[d++] = s[i++];
            continue;
        }
        s[d++] = s[i++];
    }
    s.resize(d);
}

// ---- Date formats ----

bool _es_formato_fecha(std::string_view codigo) {
    // The last closing marks are found once, up front. An opening mark is skipped to its partner
    // only when one lies ahead; otherwise `find` would return npos, and adding 1 would wrap to 0
    // and restart the scan for ever.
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
            // Only letters outside quotes and brackets and not escaped get here: "yyyy-mm" is a
            // date, while the "d" in "[Red]0.00" has been skipped.
            if (m == 'd' || m == 'm' || m == 'y') return true;
            ++i;
        }
    }
    return false;
}

// ---- Memory charged to a reading's budget ----

namespace {

// What a buffer of `cap` items of `c` costs on the heap.
std::size_t coste(const std::string&, std::size_t cap) { return memoria::bloque_texto(cap); }
template <class T>
std::size_t coste(const std::vector<T>&, std::size_t cap) {
    return cap == 0 ? 0 : memoria::bloque(cap * sizeof(T));
}
std::size_t coste(const std::vector<bool>&, std::size_t cap) {
    return cap == 0 ? 0 : memoria::bloque((cap + 63) / 64 * 8);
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

// ---- Styles ----

namespace {

bool es_fecha_integrada(const Entero& n) {
    return !n.grande && std::find(std::begin(FORMATOS_FECHA), std::end(FORMATOS_FECHA), n.valor) !=
                            std::end(FORMATOS_FECHA);
}

// Reads the styles part as it streams by into one date flag per cell style:
// the custom formats of the first `numFmts` under the root (every `numFmt`
// in it, at any depth), then the styles of the first `cellXfs` under the
// root (every `xf` in it). Where the styles come before the formats, those
// whose format is no built-in date wait for the end of the part. The faults
// of the formats, then those of the styles, are raised once the whole part
// has been read, so that a part that is no well-formed XML says so first.
class LectorEstilos : public xml::Tokenizador {
public:
    LectorEstilos(std::vector<bool>& fechas, Presupuesto* p) : fechas_(fechas), presupuesto_(p), ns_(espacio(NS)) {}
    ~LectorEstilos() override {
        if (presupuesto_ == nullptr) return;
        presupuesto_->descargar(cargado_);
        presupuesto_->descargar(coste(pendientes_, pendientes_.capacity()));
    }
    LectorEstilos(const LectorEstilos&) = delete;
    LectorEstilos& operator=(const LectorEstilos&) = delete;

    // Once the part has ended: the flags that waited, then the faults.
    void terminar() {
        for (const auto& [i, clave] : pendientes_) fechas_[i] = fecha_personal(clave);
        if (fallo_formatos_) std::rethrow_exception(fallo_formatos_);
        if (fallo_estilos_) std::rethrow_exception(fallo_estilos_);
    }

protected:
    void inicio(const xml::Nombre& nombre, const xml::Atributo* atributos, std::size_t n) override {
        ++nivel_;
        if (nombre.ns != ns_) return;
        if (nivel_ == 2) {
            if (!formatos_vistos_ && nombre.local == "numFmts") {
                formatos_vistos_ = true;
                en_formatos_ = true;
            } else if (!estilos_vistos_ && nombre.local == "cellXfs") {
                estilos_vistos_ = true;
                en_estilos_ = true;
            }
        } else if (en_formatos_ && nombre.local == "numFmt") {
            formato(atributos, n);
        } else if (en_estilos_ && nombre.local == "xf") {
            estilo(atributos, n);
        }
    }

    void fin(const xml::Nombre&) override {
        assert(nivel_ > 0);
        if (nivel_-- == 2) {
            en_formatos_ = false;
            en_estilos_ = false;
        }
    }

    void texto(std::string_view) override {}

private:
    static std::optional<std::string_view> atributo(const xml::Atributo* a, std::size_t n, std::string_view nombre) {
        for (std::size_t i = 0; i < n; ++i) {
            if (a[i].nombre.ns == xml::SIN_ESPACIO && a[i].nombre.local == nombre) return a[i].valor;
        }
        return std::nullopt;
    }

    void formato(const xml::Atributo* atributos, std::size_t n) {
        if (fallo_formatos_) return;
        try {
            const std::optional<std::string_view> id = atributo(atributos, n, "numFmtId");
            if (!id) danado();
            _entero(*id, &clave_);
        } catch (const ErrorOrvela&) {
            fallo_formatos_ = std::current_exception();
            return;
        }
        const bool fecha = _es_formato_fecha(atributo(atributos, n, "formatCode").value_or(""));
        // A repeated id takes the later format.
        const auto [it, nuevo] = personales_.try_emplace(clave_, fecha);
        if (nuevo) {
            cargar(COSTE_FORMATO + memoria::bloque_texto(it->first.capacity()));
        } else {
            it->second = fecha;
        }
    }

    void estilo(const xml::Atributo* atributos, std::size_t n) {
        sitio(fechas_, 1, presupuesto_);
        if (fallo_estilos_) {
            fechas_.push_back(false);
            return;
        }
        Entero id;
        try {
            id = _entero(atributo(atributos, n, "numFmtId").value_or("0"), &clave_);
        } catch (const ErrorOrvela&) {
            fallo_estilos_ = std::current_exception();
            fechas_.push_back(false);
            return;
        }
        if (es_fecha_integrada(id)) {
            fechas_.push_back(true);
        } else if (formatos_vistos_ && !en_formatos_) {
            fechas_.push_back(fecha_personal(clave_));
        } else {
            // The formats may still come.
            sitio(pendientes_, 1, presupuesto_);
            pendientes_.emplace_back(fechas_.size(), clave_);
            fechas_.push_back(false);
            cargar(memoria::bloque_texto(pendientes_.back().second.capacity()));
        }
    }

    bool fecha_personal(const std::string& clave) const {
        const auto it = personales_.find(clave);
        return it != personales_.end() && it->second;
    }

    void cargar(std::size_t bytes) {
        if (presupuesto_ == nullptr) return;
        presupuesto_->cargar(bytes);
        cargado_ += bytes;
    }

    // A custom format's entry in the map, with its share of the buckets.
    static constexpr std::size_t COSTE_FORMATO =
        memoria::bloque(sizeof(void*) + sizeof(std::pair<const std::string, bool>) + sizeof(std::size_t)) +
        sizeof(void*);

    std::vector<bool>& fechas_;
    Presupuesto* presupuesto_;
    const std::uint32_t ns_;
    std::size_t nivel_ = 0;  // open elements, the root at 1
    bool formatos_vistos_ = false;
    bool en_formatos_ = false;
    bool estilos_vistos_ = false;
    bool en_estilos_ = false;
    std::unordered_map<std::string, bool> personales_;         // custom formats by id: a date?
    std::vector<std::pair<std::size_t, std::string>> pendientes_;  // styles waiting for the formats
    std::string clave_;
    std::size_t cargado_ = 0;  // what the map and the waiting ids hold
    std::exception_ptr fallo_formatos_;
    std::exception_ptr fallo_estilos_;
};

}  // namespace

std::vector<bool> _estilos(Paquete& z, const Relaciones& rels, Presupuesto* presupuesto) {
    std::vector<bool> r;
    const std::optional<std::string> parte = _destino(rels, "/styles");
    if (!parte) return r;
    std::optional<Miembro> m = Miembro::abrir(z, *parte, MAX_PARTE);
    if (!m) return r;
    LectorEstilos lector(r, presupuesto);
    recorrer(*m, lector);
    lector.terminar();
    return r;
}

// ---- Shared strings ----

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
                texto_abierto().clear();
            } else if (padre != nullptr) {
                m.rol = rol_rico(*padre, nombre.local);
                if (m.rol == Rol::t) m.desde = texto_abierto().size();
            }
        }
        pila_.push_back(m);
    }

    void fin(const xml::Nombre&) override {
        const Marco m = arriba();
        pila_.pop_back();
        if (m.rol == Rol::t) _desescapar(texto_abierto(), m.desde);
        if (m.rol != Rol::rico) return;
        std::string& t = texto_abierto();
        if (c_.datos_.size() + t.size() > MAX_PARTE) danado();
        c_.tramos_[abiertos_.back()] = {static_cast<std::uint32_t>(c_.datos_.size()),
                                        static_cast<std::uint32_t>(t.size())};
        sitio(c_.datos_, t.size(), presupuesto_);
        c_.datos_.append(t);
        abiertos_.pop_back();
    }

    void texto(std::string_view s) override {
        const Marco& m = arriba();
        if (m.rol != Rol::t || m.hijo) return;
        std::string& t = texto_abierto();
        if (t.size() + s.size() > MAX_PARTE) danado();
        sitio(t, s.size(), presupuesto_);
        t.append(s);
    }

private:
    // The innermost open element and item, which an event may only ask for
    // when there is one.
    Marco& arriba() {
        assert(!pila_.empty());
        return pila_.back();
    }
    std::string& texto_abierto() {
        assert(!abiertos_.empty() && abiertos_.size() <= textos_.size());
        return textos_[abiertos_.size() - 1];
    }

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
    libro.fechas = _estilos(z, libro.relaciones, presupuesto);
    libro.textos = _compartidos(z, libro.relaciones, presupuesto);
}

}  // namespace lector
