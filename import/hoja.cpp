#include "import/hoja.hpp"

#include <cassert>
#include <charconv>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "common/errores.hpp"
#include "common/texto.hpp"
#include "import/libro.hpp"
#include "import/paquete.hpp"

namespace lector {

// ---- Columns, numbers, dates ----

int _columna(std::string_view ref) {
    int n = 0;
    for (const char c : ref) {
        if (c < 'A' || c > 'Z') break;
        n = n * 26 + (c - 'A' + 1);
        // Checked at every letter, so the arithmetic never overflows.
        if (n - 1 > MAX_COLUMNA) danado();
    }
    return n - 1;
}

namespace {

bool espacio_ascii(char c) { return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f'); }

// `v` with digits of any script and Unicode white space as ASCII (a text of
// ASCII alone is given back as it is).
std::string_view en_ascii(std::string_view v, std::string& buffer) {
    bool ascii = true;
    for (const char c : v) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
    }
    if (ascii) return v;
    buffer.clear();
    std::size_t pos = 0;
    while (pos < v.size()) {
        const std::size_t antes = pos;
        const char32_t cp = texto::siguiente(v, pos);
        if (cp >= 0x80 && texto::es_espacio(cp)) {
            buffer.push_back(' ');
        } else if (const int d = cp >= 0x80 ? texto::valor_digito(cp) : -1; d >= 0) {
            buffer.push_back(static_cast<char>('0' + d));
        } else {
            buffer.append(v.substr(antes, pos - antes));
        }
    }
    return buffer;
}

// Days from 1970-01-01 of a civil date, and back.
std::int64_t dias_de(const Fecha& f) {
    // Years start in March here, which puts the leap day last, and are grouped in eras of 400
    // years or 146097 days. 1970-01-01 falls in the March-based year 1969: era 4, year 369, day
    // 306 of the year, so 4 * 146097 + 135080 - 719468 = 0.
    const std::int64_t y = f.mes <= 2 ? f.anio - 1 : f.anio;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t mp = (f.mes + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + f.dia - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Fecha fecha_de(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    // Takes out the leap days before dividing, so that the last day of an era stays in it: 146096
    // - 100 + 4 - 1 = 145999, and 145999 / 365 gives year 399, not 400.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return Fecha{static_cast<int>(y), static_cast<int>(m), static_cast<int>(d)};
}

const std::int64_t PRIMER_DIA = dias_de(Fecha{1, 1, 1});
const std::int64_t ULTIMO_DIA = dias_de(Fecha{9999, 12, 31});

// The date `serial` days after the day `b` (days from 1970-01-01).
std::optional<Fecha> fecha_tras(std::int64_t b, std::int64_t serial) {
    if (serial < PRIMER_DIA - b || serial > ULTIMO_DIA - b) return std::nullopt;
    return fecha_de(b + serial);
}

}  // namespace

// Tries a short run of digits, then an integer of any size, then a real. Returns false with salida
// untouched when v is no number. An integer beyond 64 bits comes back as a view into almacen,
// which must stay unchanged for as long as salida is used.
bool _numero(std::string_view v, CeldaVista& salida, std::string& almacen) {
    // The common case first: plain digits that fit.
    if (!v.empty() && v.size() <= 18) {
        // Eighteen digits stay below 10^18, well within 64 bits, so no overflow check is needed.
        std::int64_t n = 0;
        bool digitos = true;
        for (const char c : v) {
            if (c < '0' || c > '9') {
                digitos = false;
                break;
            }
            n = n * 10 + (c - '0');
        }
        if (digitos) {
            salida = n;
            return true;
        }
    }
    std::string ascii;
    std::string_view s = en_ascii(v, ascii);
    while (!s.empty() && espacio_ascii(s.front())) s.remove_prefix(1);
    while (!s.empty() && espacio_ascii(s.back())) s.remove_suffix(1);
    if (s.empty()) return false;
    std::string_view cuerpo = s;
    const bool negativo = cuerpo.front() == '-';
    // std::from_chars takes a minus but no plus, so the sign is removed here and applied at the
    // end; s keeps it for _entero.
    if (cuerpo.front() == '+' || cuerpo.front() == '-') cuerpo.remove_prefix(1);
    // One sign only, and no NaN payload: the reader of reals would take both.
    if (cuerpo.empty() || cuerpo.front() == '+' || cuerpo.front() == '-' ||
        cuerpo.find('(') != std::string_view::npos) {
        return false;
    }

    // An integer text of any size stays an integer.
    bool entero = true;
    for (const char c : cuerpo) {
        if (c < '0' || c > '9') {
            entero = false;
            break;
        }
    }
    if (entero) {
        const Entero e = _entero(s, &almacen);
        if (e.grande) {
            salida = EnteroGrandeVista{almacen};
        } else {
            salida = e.valor;
        }
        return true;
    }

    // A real: digits with an optional fraction and exponent, or an infinity
    // or NaN spelled as usual.
    double x = 0;
    const auto [fin, ec] = std::from_chars(cuerpo.data(), cuerpo.data() + cuerpo.size(), x);
    if (fin != cuerpo.data() + cuerpo.size()) return false;
    if (ec == std::errc::result_out_of_range) {
        // Overflow gives an infinity, underflow zero: which one it is shows in
        // where the first significant digit stands once the exponent applies.
        const std::size_t e = cuerpo.find_first_of("eE");
        const std::string_view mantisa = cuerpo.substr(0, e);
        long long exponente = 0;
        if (e != std::string_view::npos) {
            std::string_view t = cuerpo.substr(e + 1);
            const bool menos = !t.empty() && t.front() == '-';
            if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
            for (const char c : t) {
                // Stops growing once it reaches 100000, so an exponent of many digits cannot
                // overflow.
                if (exponente < 100000) exponente = exponente * 10 + (c - '0');
            }
            if (menos) exponente = -exponente;
        }
        const std::size_t punto = mantisa.find('.');
        const std::string_view ent = mantisa.substr(0, punto);
        const std::size_t primero = ent.find_first_not_of('0');
        // Place of the first significant digit relative to the point: "1e400" gives 1 + 400 > 0,
        // an infinity, and "0.001e-400" gives -2 - 400, zero. The text has to decide because
        // from_chars leaves x unchanged when the result is out of range.
        long long magnitud;
        if (primero != std::string_view::npos) {
            magnitud = static_cast<long long>(ent.size() - primero);
        } else {
            const std::string_view frac = punto == std::string_view::npos ? std::string_view() : mantisa.substr(punto + 1);
            magnitud = -static_cast<long long>(frac.find_first_not_of('0'));
        }
        x = magnitud + exponente > 0 ? HUGE_VAL : 0.0;
    } else if (ec != std::errc()) {
        return false;
    }
    if (negativo) x = -x;
    // A whole real becomes an integer: "1e3" gives 1000 and "-0.0" gives 0. Below 1e15 a double
    // holds whole numbers exactly and the cast fits 64 bits; 1e15 itself stays a real.
    if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 1e15) {
        salida = static_cast<std::int64_t>(x);
    } else {
        salida = x;
    }
    return true;
}

// ---- The sheet ----

namespace {

// The texts of one row, in blocks that never move while the row is built.
// A text that a later value of its column replaces is let go; once what was
// let go passes both what is held and a megabyte, the held texts move to
// new blocks. So a row holds about the texts its held cells show, however
// often it writes a column.
class Arena {
public:
    std::string_view guardar(std::string_view s) {
        vivos_ += s.size();
        if (vivos_ > MAX_PARTE) danado();
        return copiar(s);
    }
    // A text of `n` bytes kept here is no longer shown.
    void soltar(std::size_t n) {
        vivos_ -= n;
        sueltos_ += n;
    }
    bool por_compactar() const { return sueltos_ > vivos_ && sueltos_ > COMPACTAR; }
    // Moves the texts that `cada_texto` hands over (as views into this
    // arena, to be replaced by the moved ones) to new blocks.
    template <class F>
    void compactar(F&& cada_texto) {
        Arena nueva;
        cada_texto([&](std::string_view t) { return nueva.copiar(t); });
        nueva.vivos_ = vivos_;
        std::swap(*this, nueva);
    }
    void vaciar() {
        actual_ = 0;
        usado_ = 0;
        vivos_ = 0;
        sueltos_ = 0;
        if (!grandes_.empty()) grandes_.clear();
    }

private:
    std::string_view copiar(std::string_view s) {
        if (s.size() > BLOQUE) {
            grandes_.emplace_back(s);
            return grandes_.back();
        }
        if (actual_ == bloques_.size() || BLOQUE - usado_ < s.size()) {
            if (actual_ < bloques_.size()) ++actual_;
            if (actual_ == bloques_.size()) bloques_.push_back(std::make_unique<char[]>(BLOQUE));
            usado_ = 0;
        }
        char* d = bloques_[actual_].get() + usado_;
        s.copy(d, s.size());
        usado_ += s.size();
        return std::string_view(d, s.size());
    }

    static constexpr std::size_t BLOQUE = 64 * 1024;
    static constexpr std::size_t COMPACTAR = 1024 * 1024;
    std::vector<std::unique_ptr<char[]>> bloques_;
    std::deque<std::string> grandes_;  // never moves what it holds
    std::size_t actual_ = 0;
    std::size_t usado_ = 0;
    std::size_t vivos_ = 0;    // the bytes of the texts shown
    std::size_t sueltos_ = 0;  // the bytes let go
};

enum class TipoCelda : std::uint8_t { numero, compartido, en_linea, texto, booleano };

// An open cell element.
struct CeldaAbierta {
    TipoCelda tipo = TipoCelda::numero;
    int col = -2;            // from its reference; -2 without one
    bool hay_estilo = false;
    bool estilo_simple = false;  // plain digits, read into n_estilo
    std::int64_t n_estilo = 0;
    std::string estilo;
    // Set by the first value element, even an empty one; later ones in the same cell are passed
    // over.
    bool v_visto = false;
    bool hay_v = false;  // the value has character data
    std::string v;
    bool hay_is = false;
    std::string rico;
};

// The texts of a boolean cell.
constexpr std::string_view VERDADERO = "VERDADERO";
constexpr std::string_view FALSO = "FALSO";

class LectorHoja : public xml::Tokenizador {
public:
    LectorHoja(const Receptor& receptor, const Compartidos& textos, const std::vector<bool>& fechas, Fecha base)
        : receptor_(receptor), textos_(textos), fechas_(fechas), base_(dias_de(base)), ns_(espacio(NS)) {}

protected:
    void inicio(const xml::Nombre& nombre, const xml::Atributo* atributos, std::size_t n) override {
        Marco* padre = pila_.empty() ? nullptr : &pila_.back();
        Marco m;
        if (padre != nullptr) padre->hijo = true;
        if (nombre.ns == ns_) {
            const std::string_view l = nombre.local;
            if (l == "c") {
                m.rol = Rol::celda;
                abrir_celda(atributos, n);
            } else if (l == "row") {
                m.rol = Rol::fila;
                // Cells outside any row belong to none.
                if (filas_abiertas_++ == 0) anterior_ = -1;
            } else if (padre != nullptr) {
                if (padre->rol == Rol::celda) {
                    CeldaAbierta& c = abierta();
                    if (!c.v_visto && l == "v") {
                        c.v_visto = true;
                        m.rol = Rol::v;
                    } else if (!c.hay_is && l == "is") {
                        c.hay_is = true;
                        m.rol = Rol::rico;
                    }
                } else {
                    m.rol = rol_rico(*padre, l);
                    if (m.rol == Rol::t) m.desde = abierta().rico.size();
                }
            }
        }
        pila_.push_back(m);
    }

    void fin(const xml::Nombre&) override {
        const Rol rol = arriba().rol;
        const std::size_t desde = arriba().desde;
        pila_.pop_back();
        if (rol == Rol::t) {
            _desescapar(abierta().rico, desde);
        } else if (rol == Rol::celda) {
            cerrar_celda(abierta());
            --abiertas_;
        } else if (rol == Rol::fila) {
            --filas_abiertas_;
            entregar();
        }
    }

    void texto(std::string_view s) override {
        const Marco& m = arriba();
        if (m.hijo) return;
        if (m.rol == Rol::v) {
            CeldaAbierta& c = abierta();
            if (c.v.size() + s.size() > MAX_PARTE) danado();
            c.v.append(s);
            c.hay_v = true;
        } else if (m.rol == Rol::t) {
            CeldaAbierta& c = abierta();
            if (c.rico.size() + s.size() > MAX_PARTE) danado();
            c.rico.append(s);
        }
    }

private:
    // The innermost open element and cell, which an event may only ask for
    // when there is one.
    Marco& arriba() {
        assert(!pila_.empty());
        return pila_.back();
    }
    CeldaAbierta& abierta() {
        assert(abiertas_ > 0);
        return celdas_[abiertas_ - 1];
    }

    void abrir_celda(const xml::Atributo* atributos, std::size_t n) {
        if (abiertas_ == celdas_.size()) celdas_.emplace_back();
        CeldaAbierta& c = celdas_[abiertas_++];
        c.tipo = TipoCelda::numero;
        c.col = -2;
        c.hay_estilo = false;
        c.estilo_simple = false;
        c.v_visto = false;
        c.hay_v = false;
        c.v.clear();
        c.hay_is = false;
        c.rico.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const xml::Atributo& a = atributos[i];
            // Only the one-letter attributes in no namespace count.
            if (a.nombre.ns != xml::SIN_ESPACIO || a.nombre.local.size() != 1) continue;
            const std::string_view valor = a.valor;
            const char k = a.nombre.local[0];
            if (k == 't') {
                if (valor == "s") {
                    c.tipo = TipoCelda::compartido;
                } else if (valor == "inlineStr") {
                    c.tipo = TipoCelda::en_linea;
                } else if (valor == "str" || valor == "e") {
                    c.tipo = TipoCelda::texto;
                } else if (valor == "b") {
                    c.tipo = TipoCelda::booleano;
                } else {
                    c.tipo = TipoCelda::numero;
                }
            } else if (k == 'r') {
                if (!valor.empty()) c.col = _columna(valor);
            } else if (k == 's') {
                // An empty style is no style: style 0.
                if (valor.empty()) continue;
                c.hay_estilo = true;
                // Plain digits are read now; any other text when (and if) it
                // is needed.
                c.estilo_simple = !valor.empty() && valor.size() <= 9;
                std::int64_t e = 0;
                for (std::size_t j = 0; c.estilo_simple && j < valor.size(); ++j) {
                    c.estilo_simple = valor[j] >= '0' && valor[j] <= '9';
                    e = e * 10 + (valor[j] - '0');
                }
                if (c.estilo_simple) {
                    c.n_estilo = e;
                } else {
                    c.estilo.assign(valor);
                }
            }
        }
    }

    void cerrar_celda(CeldaAbierta& c) {
        // A cell without a reference takes the column after the cell before
        // it in its row, whether that one has a value or not.
        const int col = c.col == -2 ? anterior_ + 1 : c.col;
        if (filas_abiertas_ > 0) anterior_ = col;
        switch (c.tipo) {
        case TipoCelda::compartido:
        case TipoCelda::numero:
            // A cell without a value adds nothing.
            if (!c.hay_v) return;
            break;
        default:
            break;
        }
        // The value is made in its place: in the row, replacing what its
        // column held, when the cell belongs to a row and has a column the
        // row shows; else aside, only to be checked, and dropped.
        const bool guardada = col >= 0 && col <= MAX_COLUMNA && filas_abiertas_ > 0;
        guardada_ = guardada;
        CeldaVista& valor = guardada ? fila_.en_columna(static_cast<std::size_t>(col)) : aparte_;
        // A column written again lets its text go.
        if (guardada && !std::holds_alternative<std::monostate>(valor)) soltar(valor);
        switch (c.tipo) {
        case TipoCelda::compartido:
            {
                std::size_t k = 0;
                bool dentro = false;
                bool digitos = !c.v.empty() && c.v.size() <= 9;
                for (std::size_t i = 0; digitos && i < c.v.size(); ++i) {
                    digitos = c.v[i] >= '0' && c.v[i] <= '9';
                    k = k * 10 + static_cast<std::size_t>(c.v[i] - '0');
                }
                if (digitos) {
                    dentro = k < textos_.size();
                } else {
                    const Entero e = _entero(c.v);
                    dentro = !e.grande && e.valor >= 0 && static_cast<std::uint64_t>(e.valor) < textos_.size();
                    k = dentro ? static_cast<std::size_t>(e.valor) : 0;
                }
                valor = dentro ? textos_[k] : std::string_view();
            }
            break;
        case TipoCelda::en_linea:
            valor = guardar(c.rico);
            break;
        case TipoCelda::texto:
            valor = guardar(c.hay_v ? std::string_view(c.v) : std::string_view());
            break;
        case TipoCelda::booleano:
            valor = c.hay_v && c.v == "1" ? VERDADERO : FALSO;
            break;
        case TipoCelda::numero:
            numero(c, valor);
            break;
        }
        if (col > MAX_COLUMNA) danado();
        if (arena_.por_compactar()) compactar();
    }

    // The text of the cell being closed, kept in the row's arena when the
    // row holds the cell; the empty text needs no keeping.
    std::string_view guardar(std::string_view s) {
        if (s.empty()) return {};
        return guardada_ ? arena_.guardar(s) : s;
    }

    // The text that `v` keeps in the arena, if any: a text that is neither
    // a shared string nor a constant, or an integer's digits.
    std::string_view en_arena(const CeldaVista& v) const {
        if (const auto* s = std::get_if<std::string_view>(&v)) {
            if (s->empty() || textos_.contiene(*s) || s->data() == VERDADERO.data() || s->data() == FALSO.data()) {
                return {};
            }
            return *s;
        }
        if (const auto* g = std::get_if<EnteroGrandeVista>(&v)) return g->digitos;
        return {};
    }
    void soltar(const CeldaVista& v) { arena_.soltar(en_arena(v).size()); }

    // The held texts moved to new blocks of the arena.
    void compactar() {
        arena_.compactar([&](auto&& copiar) {
            fila_.cada_valor([&](CeldaVista& v) {
                const std::string_view t = en_arena(v);
                if (t.empty()) return;
                if (std::holds_alternative<std::string_view>(v)) {
                    v = copiar(t);
                } else {
                    v = EnteroGrandeVista{copiar(t)};
                }
            });
        });
    }

    void numero(CeldaAbierta& c, CeldaVista& valor) {
        if (!_numero(c.v, valor, digitos_)) {
            valor = guardar(c.v);
        } else if (std::holds_alternative<EnteroGrandeVista>(valor)) {
            valor = EnteroGrandeVista{guardar(digitos_)};
        }
        std::int64_t i = 0;
        if (c.estilo_simple) {
            i = c.n_estilo;
        } else if (c.hay_estilo) {
            const Entero e = _entero(c.estilo);
            if (e.grande) return;
            i = e.valor;
        }
        if (i < 0 || static_cast<std::uint64_t>(i) >= fechas_.size() || !fechas_[static_cast<std::size_t>(i)]) return;
        std::optional<Fecha> f;
        if (const auto* n = std::get_if<std::int64_t>(&valor)) {
            f = fecha_tras(base_, *n);
        } else if (const auto* x = std::get_if<double>(&valor)) {
            if (std::isnan(*x)) throw ErrorValor("Una fecha del libro no es un número: nan.");
            // Beyond this the date is out of the calendar anyway.
            if (std::fabs(*x) < 1e8) f = fecha_tras(base_, static_cast<std::int64_t>(*x));
        }
        if (f) valor = *f;
    }

    void entregar() {
        fila_.ordenar();
        receptor_(fila_);
        fila_.clear();
        arena_.vaciar();
        anterior_ = -1;
    }

    const Receptor& receptor_;
    const Compartidos& textos_;
    const std::vector<bool>& fechas_;
    const std::int64_t base_;  // the day of serial 0
    const std::uint32_t ns_;
    std::vector<Marco> pila_;
    std::vector<CeldaAbierta> celdas_;
    std::size_t abiertas_ = 0;
    std::size_t filas_abiertas_ = 0;  // row elements open around the parse
    Fila fila_;
    int anterior_ = -1;  // the column of the row's last cell element; -1 before its first
    Arena arena_;
    bool guardada_ = false;  // the row holds the cell being closed
    CeldaVista aparte_;      // the value of a cell that the row does not hold
    std::string digitos_;
};

}  // namespace

void _filas_hoja(Paquete& z, const Libro& libro, const std::string& parte, const Receptor& receptor) {
    std::optional<Miembro> m = Miembro::abrir(z, parte, MAX_HOJA);
    if (!m) throw ErrorLectura("No se encuentra la hoja dentro del fichero.");
    LectorHoja lector(receptor, libro.textos, libro.fechas, libro.base);
    recorrer(*m, lector);
}

void _filas_xlsx(Paquete& z, const std::optional<std::string>& hoja, const Receptor& receptor,
                 Presupuesto* presupuesto) {
    Libro libro = _abrir_libro(z);
    const std::string parte = _parte_de(libro, hoja);
    _leer_compartidos(z, libro, presupuesto);
    _filas_hoja(z, libro, parte, receptor);
}

}  // namespace lector
