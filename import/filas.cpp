// The table's rows in one arena: how a row is written there, and the
// readings of a row that are not done in place in the header.
#include <algorithm>
#include <cassert>
#include <limits>
#include <stdexcept>

#include "common/memoria.hpp"
#include "import/tipos.hpp"

namespace lector {

namespace {

using namespace detalle;

// The blocks of a table's arena grow from 8 KiB to 1 MiB: a preview's few
// rows take one small block, a whole read blocks of a mebibyte, whose last
// one is never far from full. A row larger than 64 KiB has a block of its
// own, as large as the row.
constexpr std::size_t MAYOR_BLOQUE = std::size_t{1} << 20;
constexpr std::size_t FILA_CON_BLOQUE = std::size_t{64} << 10;

// The bytes of a row, counted (`Contador`) or written (`Escritor`) by the
// one routine `codificar`.
struct Contador {
    std::size_t n = 0;
    void byte(unsigned char) { ++n; }
    void bytes(const void*, std::size_t k) { n += k; }
};

struct Escritor {
    char* p;
    void byte(unsigned char b) { *p++ = static_cast<char>(b); }
    void bytes(const void* d, std::size_t k) {
        if (k > 0) std::memcpy(p, d, k);
        p += k;
    }
};

template <class S>
void numero(S& s, std::uint64_t n) {
    while (n >= 0x80) {
        s.byte(static_cast<unsigned char>(n | 0x80));
        n >>= 7;
    }
    s.byte(static_cast<unsigned char>(n));
}

// A signed number with its sign in the lowest bit, so that a small negative
// number is short too.
template <class S>
void con_signo(S& s, std::int64_t n) {
    const auto u = static_cast<std::uint64_t>(n);
    numero(s, (u << 1) ^ (n < 0 ? ~std::uint64_t{0} : 0));
}

// A kind byte with its count or length `k`.
template <class S>
void cabeza(S& s, Clase clase, std::size_t k) {
    if (k < 31) {
        s.byte(static_cast<unsigned char>(k << 3 | clase));
        return;
    }
    s.byte(static_cast<unsigned char>(31 << 3 | clase));
    numero(s, k - 31);
}

template <class S>
void con_bytes(S& s, Clase clase, std::string_view t) {
    cabeza(s, clase, t.size());
    s.bytes(t.data(), t.size());
}

bool vacia(const CeldaVista& c) {
    if (std::holds_alternative<std::monostate>(c)) return true;
    const auto* t = std::get_if<std::string_view>(&c);
    return t != nullptr && t->empty();
}

// A row as the arena holds it: its length, then its cells, every run of
// empty positions (absent cells, empty texts, the columns between held
// cells and after the last one) as one run.
template <class S>
void codificar(S& s, std::span<const CeldaEn> celdas, std::size_t largo) {
    numero(s, largo);
    std::size_t col = 0;    // the first position not yet written
    std::size_t hueco = 0;  // empty positions not yet written, just before `col`
    for (const CeldaEn& c : celdas) {
        assert(c.col >= col && c.col < largo);
        hueco += c.col - col;
        col = c.col + 1;
        if (vacia(c.valor)) {
            ++hueco;
            continue;
        }
        if (hueco > 0) {
            cabeza(s, HUECO, hueco);
            hueco = 0;
        }
        switch (c.valor.index()) {
        case 1:
            con_bytes(s, TEXTO, *std::get_if<std::string_view>(&c.valor));
            break;
        case 2:
            s.byte(ENTERO);
            con_signo(s, *std::get_if<std::int64_t>(&c.valor));
            break;
        case 3:
            s.byte(REAL);
            s.bytes(std::get_if<double>(&c.valor), sizeof(double));
            break;
        case 4: {
            const Fecha& f = *std::get_if<Fecha>(&c.valor);
            s.byte(FECHA);
            con_signo(s, f.anio);
            con_signo(s, f.mes);
            con_signo(s, f.dia);
            break;
        }
        default:
            con_bytes(s, GRANDE, std::get_if<EnteroGrandeVista>(&c.valor)->digitos);
            break;
        }
    }
    hueco += largo - col;
    if (hueco > 0) cabeza(s, HUECO, hueco);
}

}  // namespace

CeldaVista vista(const Celda& c) {
    switch (c.index()) {
    case 0:
        return std::string_view(*std::get_if<std::string>(&c));
    case 1:
        return *std::get_if<std::int64_t>(&c);
    case 2:
        return *std::get_if<double>(&c);
    case 3:
        return *std::get_if<Fecha>(&c);
    default:
        return EnteroGrandeVista{std::get_if<EnteroGrande>(&c)->digitos};
    }
}

Celda copia(const CeldaVista& c) {
    switch (c.index()) {
    case 1:
        return std::string(*std::get_if<std::string_view>(&c));
    case 2:
        return *std::get_if<std::int64_t>(&c);
    case 3:
        return *std::get_if<double>(&c);
    case 4:
        return *std::get_if<Fecha>(&c);
    case 5:
        return EnteroGrande{std::string(std::get_if<EnteroGrandeVista>(&c)->digitos)};
    default:
        return std::string();
    }
}

bool operator==(const CeldaVista& a, const Celda& b) {
    const CeldaVista v = vista(b);
    if (std::holds_alternative<std::monostate>(a)) return v == CeldaVista(std::string_view());
    return a == v;
}

CeldaVista FilaTabla::operator[](std::size_t i) const {
    assert(i < largo_);
    const char* p = celdas_;
    for (std::size_t col = 0;;) {
        std::size_t n = 1;
        CeldaVista c = leer_celda(p, n);
        if (i < col + n) return c;
        col += n;
    }
}

FilaTabla::operator std::vector<Celda>() const {
    std::vector<Celda> r;
    r.reserve(largo_);
    tramos([&](std::size_t, std::size_t n, const CeldaVista& c) {
        for (std::size_t k = 0; k < n; ++k) r.push_back(copia(c));
    });
    return r;
}

bool FilaTabla::operator==(const std::vector<Celda>& otra) const {
    if (otra.size() != largo_) return false;
    std::size_t i = 0;
    for (const CeldaVista& c : *this) {
        if (!(c == otra[i++])) return false;
    }
    return true;
}

Filas::Filas(const std::vector<std::vector<Celda>>& filas) {
    std::vector<CeldaEn> celdas;
    for (const auto& f : filas) {
        celdas.clear();
        for (std::size_t i = 0; i < f.size(); ++i) celdas.emplace_back(i, vista(f[i]));
        anadir(celdas, f.size());
    }
}

// A copy holds each block as full as it is; its next rows start a new one.
Filas::Filas(const Filas& otra) : llenos_(otra.llenos_), lugares_(otra.lugares_) {
    bloques_.reserve(otra.bloques_.size());
    for (std::size_t i = 0; i < otra.bloques_.size(); ++i) {
        bloques_.emplace_back(new char[std::max<std::size_t>(llenos_[i], 1)]);
        if (llenos_[i] > 0) std::memcpy(bloques_.back().get(), otra.bloques_[i].get(), llenos_[i]);
    }
}

Filas& Filas::operator=(const Filas& otra) {
    if (this != &otra) *this = Filas(otra);
    return *this;
}

Filas::Filas(Filas&& otra) noexcept
    : bloques_(std::move(otra.bloques_)),
      llenos_(std::move(otra.llenos_)),
      abierto_(otra.abierto_),
      capacidad_(otra.capacidad_),
      siguiente_(otra.siguiente_),
      lugares_(std::move(otra.lugares_)) {
    otra.vaciar();
}

Filas& Filas::operator=(Filas&& otra) noexcept {
    if (this != &otra) {
        bloques_ = std::move(otra.bloques_);
        llenos_ = std::move(otra.llenos_);
        abierto_ = otra.abierto_;
        capacidad_ = otra.capacidad_;
        siguiente_ = otra.siguiente_;
        lugares_ = std::move(otra.lugares_);
        otra.vaciar();
    }
    return *this;
}

void Filas::vaciar() {
    bloques_.clear();
    llenos_.clear();
    abierto_ = NINGUNO;
    capacidad_ = 0;
    siguiente_ = PRIMER_BLOQUE;
    lugares_.clear();
}

FilaTabla Filas::at(std::size_t i) const {
    if (i >= size()) throw std::out_of_range("Filas::at");
    return (*this)[i];
}

void Filas::anadir(std::span<const CeldaEn> celdas, std::size_t largo, Presupuesto* presupuesto) {
    Contador contador;
    codificar(contador, celdas, largo);
    const std::size_t tamano = contador.n;

    if (lugares_.size() == lugares_.capacity()) {
        // The list of rows moves to one twice as long: for a moment it is
        // there twice.
        const std::size_t antes = lugares_.capacity();
        const std::size_t despues = std::max<std::size_t>(16, 2 * antes);
        if (presupuesto != nullptr) presupuesto->cargar(memoria::bloque(despues * sizeof(std::uint64_t)));
        lugares_.reserve(despues);
        if (presupuesto != nullptr && antes > 0) presupuesto->descargar(memoria::bloque(antes * sizeof(std::uint64_t)));
    }
    const bool propio = tamano > FILA_CON_BLOQUE;
    if (propio || abierto_ == NINGUNO || capacidad_ - llenos_[abierto_] < tamano) {
        const std::size_t bloque = propio ? tamano : std::max(siguiente_, tamano);
        if (bloque > std::numeric_limits<std::uint32_t>::max() ||
            bloques_.size() >= std::numeric_limits<std::uint32_t>::max()) {
            throw ErrorLectura(DEMASIADO_GRANDE);
        }
        if (presupuesto != nullptr) presupuesto->cargar(memoria::bloque(bloque));
        bloques_.emplace_back(new char[bloque]);
        llenos_.push_back(0);
        if (!propio) {
            abierto_ = bloques_.size() - 1;
            capacidad_ = bloque;
            siguiente_ = std::min(MAYOR_BLOQUE, 2 * siguiente_);
        }
    }
    const std::size_t b = propio ? bloques_.size() - 1 : abierto_;
    const std::size_t inicio = llenos_[b];
    Escritor escritor{bloques_[b].get() + inicio};
    codificar(escritor, celdas, largo);
    assert(static_cast<std::size_t>(escritor.p - bloques_[b].get()) == inicio + tamano);
    lugares_.push_back(static_cast<std::uint64_t>(b) << 32 | inicio);
    llenos_[b] = inicio + tamano;
}

bool Filas::operator==(const std::vector<std::vector<Celda>>& otras) const {
    if (otras.size() != size()) return false;
    for (std::size_t i = 0; i < otras.size(); ++i) {
        if (!((*this)[i] == otras[i])) return false;
    }
    return true;
}

}  // namespace lector
