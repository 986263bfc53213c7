// The reader's vocabulary, shared by every part of it: the cell values and
// the table a reading gives, the reading error and its two messages of the
// reader's own (a damaged file, a file too large to read at once), and the
// memory budget of one reading. The public entry (import/lector.hpp) and
// the files below it include this header, never the entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/errores.hpp"

namespace lector {

// A calendar date read from a cell (no time of day).
struct Fecha {
    int anio = 1;
    int mes = 1;
    int dia = 1;
    bool operator==(const Fecha&) const = default;
};

// An integer beyond the 64-bit range, kept as its decimal digits (with a
// leading "-" when negative, no leading zeros). It stays an integer: the JSON
// replies write it as a number token.
struct EnteroGrande {
    std::string digitos;
    bool operator==(const EnteroGrande&) const = default;
};

// A cell: text, an integer, a real number or a calendar date.
using Celda = std::variant<std::string, std::int64_t, double, Fecha, EnteroGrande>;

// The digits of an integer beyond 64 bits, as a view.
struct EnteroGrandeVista {
    std::string_view digitos;
    bool operator==(const EnteroGrandeVista&) const = default;
};

// A cell read in place: absent (monostate, only in a source's rows), text,
// integer, real, date or an integer beyond 64 bits. Its texts point into
// what it was read from (a source's buffers, a table).
using CeldaVista = std::variant<std::monostate, std::string_view, std::int64_t, double, Fecha, EnteroGrandeVista>;

// The view of an owned cell, and an owned copy of a view (absent: the empty
// text).
CeldaVista vista(const Celda& c);
Celda copia(const CeldaVista& c);

// A view and an owned cell of the same kind and value; absent reads as the
// empty text.
bool operator==(const CeldaVista& a, const Celda& b);

// A held cell and its 0-based column.
struct CeldaEn {
    // The value is made in its place: a row is filled cell by cell in a hot
    // loop, where a value built aside and copied in costs more than the cell.
    template <class... A>
    explicit CeldaEn(std::size_t c, A&&... a) : col(c), valor(std::forward<A>(a)...) {}
    std::size_t col;
    CeldaVista valor;
};

// A file that cannot be read as a table; the message is for the user.
class ErrorLectura : public ErrorUsuario {
public:
    using ErrorUsuario::ErrorUsuario;
};

// The message of a workbook that is damaged, is no workbook, or passes a
// bound on its bytes or their shape (import/limites.hpp).
inline constexpr const char* DANADO = "El fichero está dañado o no es un Excel (.xlsx) válido.";

// Raises ErrorLectura with DANADO.
[[noreturn]] inline void danado() { throw ErrorLectura(DANADO); }

// The message of a file whose reading would hold more than its memory bound
// (LIMITE_MEMORIA_TABLA), or that would grow too far when inflated.
inline constexpr const char* DEMASIADO_GRANDE =
    "El fichero es demasiado grande para importarlo de una vez. Divídelo en varios ficheros más pequeños.";

// The memory that one reading holds, charged and given back as the reading
// goes: the text it is read from (the text file's bytes and text, the
// workbook's shared strings and style flags) and the rows it keeps.
class Presupuesto {
public:
    explicit Presupuesto(std::size_t limite) : limite_(limite) {}
    // Charges `bytes`; ErrorLectura DEMASIADO_GRANDE when the total would
    // pass the limit (nothing is charged then).
    void cargar(std::size_t bytes) {
        if (bytes > limite_ - usado_) throw ErrorLectura(DEMASIADO_GRANDE);
        usado_ += bytes;
    }
    void descargar(std::size_t bytes) { usado_ -= bytes < usado_ ? bytes : usado_; }
    std::size_t usado() const { return usado_; }

private:
    std::size_t limite_;
    std::size_t usado_ = 0;
};

// ---- The table ----
//
// The cells of a table's rows lie in one arena, in blocks that never move,
// one row after another: a row is its length and then its cells, each a
// kind byte and its value in place (a text's bytes, an integer's digits in
// seven-bit groups, a real's eight bytes, a date's three numbers). A run of
// empty cells, absent or empty texts, is one kind byte and its count. So a
// row costs what its values take, not a variant and a text object per cell.

namespace detalle {

// The kinds of a cell in the arena: the low three bits of its first byte.
// For a run of empty cells, a text and the digits of a large integer, the
// high five bits hold the count or the length up to 30; 31 means that the
// number less 31 follows in seven-bit groups.
enum Clase : unsigned char { HUECO = 0, TEXTO = 1, ENTERO = 2, REAL = 3, FECHA = 4, GRANDE = 5 };

inline std::uint64_t leer_numero(const char*& p) {
    std::uint64_t n = 0;
    for (int desplazar = 0;; desplazar += 7) {
        const auto b = static_cast<unsigned char>(*p++);
        n |= static_cast<std::uint64_t>(b & 0x7F) << desplazar;
        if ((b & 0x80) == 0) return n;
    }
}

// A signed number, kept with its sign in the lowest bit.
inline std::int64_t leer_con_signo(const char*& p) {
    const std::uint64_t z = leer_numero(p);
    return static_cast<std::int64_t>((z >> 1) ^ (~(z & 1) + 1));
}

// The cell at `p`, which moves past it; `n` becomes the count of a run of
// empty cells, 1 for any other cell.
inline CeldaVista leer_celda(const char*& p, std::size_t& n) {
    const auto cabeza = static_cast<unsigned char>(*p++);
    const auto clase = static_cast<Clase>(cabeza & 7);
    n = 1;
    switch (clase) {
    case ENTERO:
        return leer_con_signo(p);
    case REAL: {
        double x;
        std::memcpy(&x, p, sizeof x);
        p += sizeof x;
        return x;
    }
    case FECHA: {
        Fecha f;
        f.anio = static_cast<int>(leer_con_signo(p));
        f.mes = static_cast<int>(leer_con_signo(p));
        f.dia = static_cast<int>(leer_con_signo(p));
        return f;
    }
    default:
        break;
    }
    std::size_t k = cabeza >> 3;
    if (k == 31) k += static_cast<std::size_t>(leer_numero(p));
    const std::string_view s(p, clase == HUECO ? 0 : k);
    p += s.size();
    if (clase == HUECO) {
        n = k;
        return s;
    }
    if (clase == TEXTO) return s;
    return EnteroGrandeVista{s};
}

}  // namespace detalle

// One row of a table, read in place: as long as its last held cell, the
// missing cells at its end (up to the table's width) reading as empty
// texts. Its cells are views into the table and live as long as it.
class FilaTabla {
public:
    FilaTabla(const char* celdas, std::size_t largo) : celdas_(celdas), largo_(largo) {}

    std::size_t size() const { return largo_; }
    bool empty() const { return largo_ == 0; }

    // Calls f(columna, n, celda) for each run of the row, in order: the cell
    // at `columna` and, when n > 1, as many empty texts as n (a run of
    // empty cells from `columna` to columna + n - 1).
    template <class F>
    void tramos(F&& f) const {
        const char* p = celdas_;
        for (std::size_t col = 0; col < largo_;) {
            std::size_t n = 1;
            const CeldaVista c = detalle::leer_celda(p, n);
            f(col, n, c);
            col += n;
        }
    }

    // The cell at position `i` (below size()); reads the row up to it.
    CeldaVista operator[](std::size_t i) const;
    CeldaVista back() const { return (*this)[largo_ - 1]; }

    // Position by position. The cell it gives is its own until it moves on;
    // the texts in that cell live as long as the table.
    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = CeldaVista;
        using difference_type = std::ptrdiff_t;
        using pointer = const CeldaVista*;
        using reference = const CeldaVista&;

        const_iterator() = default;
        const_iterator(const char* p, std::size_t pos, std::size_t largo) : p_(p), pos_(pos), largo_(largo) {
            if (pos_ < largo_) cargar();
        }
        reference operator*() const { return actual_; }
        pointer operator->() const { return &actual_; }
        const_iterator& operator++() {
            ++pos_;
            if (resto_ > 1) {
                --resto_;
            } else if (pos_ < largo_) {
                cargar();
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator r = *this;
            ++*this;
            return r;
        }
        bool operator==(const const_iterator& o) const { return pos_ == o.pos_; }

    private:
        void cargar() { actual_ = detalle::leer_celda(p_, resto_); }
        const char* p_ = nullptr;
        std::size_t pos_ = 0;
        std::size_t largo_ = 0;
        std::size_t resto_ = 0;  // positions of the current run, this one included
        CeldaVista actual_;
    };
    const_iterator begin() const { return const_iterator(celdas_, 0, largo_); }
    const_iterator end() const { return const_iterator(nullptr, largo_, largo_); }

    // The row's cells, copied.
    operator std::vector<Celda>() const;  // NOLINT(google-explicit-constructor): a row reads as its cells
    bool operator==(const std::vector<Celda>& otra) const;

private:
    const char* celdas_;
    std::size_t largo_;
};

// The rows of a table, in order, in one arena. A copy copies the arena; a
// move takes it as it is.
class Filas {
public:
    Filas() = default;
    // The rows `filas` (a table made in memory).
    Filas(const std::vector<std::vector<Celda>>& filas);  // NOLINT(google-explicit-constructor)
    Filas(const Filas& otra);
    Filas& operator=(const Filas& otra);
    Filas(Filas&& otra) noexcept;
    Filas& operator=(Filas&& otra) noexcept;
    ~Filas() = default;

    std::size_t size() const { return lugares_.size(); }
    bool empty() const { return lugares_.empty(); }
    FilaTabla operator[](std::size_t i) const {
        const std::uint64_t l = lugares_[i];
        const char* p = bloques_[static_cast<std::size_t>(l >> 32)].get() + (l & 0xFFFFFFFFu);
        const auto largo = static_cast<std::size_t>(detalle::leer_numero(p));
        return FilaTabla(p, largo);
    }
    // The same, or std::out_of_range past the last row.
    FilaTabla at(std::size_t i) const;

    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = FilaTabla;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = FilaTabla;

        const_iterator() = default;
        const_iterator(const Filas* f, std::size_t i) : f_(f), i_(i) {}
        FilaTabla operator*() const { return (*f_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator r = *this;
            ++i_;
            return r;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }

    private:
        const Filas* f_ = nullptr;
        std::size_t i_ = 0;
    };
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size()); }

    // Appends a row `largo` positions long whose held cells are `celdas`, in
    // column order, each column below `largo`; the positions between them,
    // and an absent held cell, read as empty texts. The room it takes (a new
    // block of the arena, a longer list of rows) is charged to `presupuesto`
    // when one is given; when that fails nothing is added.
    void anadir(std::span<const CeldaEn> celdas, std::size_t largo, Presupuesto* presupuesto = nullptr);

    // The same rows, cell by cell, in the same order.
    bool operator==(const std::vector<std::vector<Celda>>& otras) const;

private:
    static constexpr std::size_t NINGUNO = static_cast<std::size_t>(-1);
    static constexpr std::size_t PRIMER_BLOQUE = std::size_t{8} << 10;
    void vaciar();

    std::vector<std::unique_ptr<char[]>> bloques_;
    std::vector<std::size_t> llenos_;        // the bytes in use in each block
    std::size_t abierto_ = NINGUNO;          // the block that the next rows fill, if any
    std::size_t capacidad_ = 0;              // its size
    std::size_t siguiente_ = PRIMER_BLOQUE;  // the size of the next such block
    std::vector<std::uint64_t> lugares_;     // per row: its block << 32 | its offset there
};

// The one table read from a file.
struct Tabla {
    std::vector<std::string> cabeceras;    // one header per column, never empty
    // Rows kept, in file order. A row may be shorter than the headers: the
    // missing cells at its end are empty texts (the padding is not stored).
    Filas filas;
    std::int64_t total = 0;                 // all non-empty data rows of the sheet
};

}  // namespace lector
