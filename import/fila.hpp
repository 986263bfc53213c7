// A raw row as the reader's sources give it (the text file's records, a
// sheet's rows) before it is shaped into a table.
//
// A source pushes its rows, in file order, to a receiver. A cell as a source
// gives it is a view: its texts point into the source's own buffers and stay
// valid only while the receiver runs, so that a source never copies a cell
// that nobody keeps. The row itself is reused between calls.
//
// A row holds only its cells with a value, in column order, beside its
// length: the positions between them are absent. So a row costs what its
// cells cost, whatever column they stand in (a sheet's one cell at XFD is
// one cell, not 16,384). It still reads as the list of its positions, an
// absent one giving std::monostate.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "import/limites.hpp"
#include "import/tipos.hpp"

namespace lector {

class Fila {
public:
    Fila() = default;
    Fila(std::size_t n, const CeldaVista& v) { resize(n, v); }
    Fila(std::initializer_list<CeldaVista> celdas) {
        for (const CeldaVista& c : celdas) push_back(c);
    }

    // The row's length: its last column plus one.
    std::size_t size() const { return largo_; }
    bool empty() const { return largo_ == 0; }

    // The held cells, in column order, one per column. A held cell may still
    // be std::monostate (set so by a caller); it reads as absent.
    const std::vector<CeldaEn>& celdas() const { return celdas_; }

    // The cell at position `i` (std::monostate when absent).
    const CeldaVista& operator[](std::size_t i) const {
        const auto it = std::lower_bound(celdas_.begin(), celdas_.end(), i,
                                         [](const CeldaEn& c, std::size_t col) { return c.col < col; });
        return it != celdas_.end() && it->col == i ? it->valor : ausente();
    }

    // A cell after the last position.
    template <class... A>
    CeldaVista& emplace_back(A&&... a) {
        return celdas_.emplace_back(largo_++, std::forward<A>(a)...).valor;
    }
    void push_back(const CeldaVista& v) {
        if (std::holds_alternative<std::monostate>(v)) {
            ++largo_;
        } else {
            emplace_back(v);
        }
    }

    // Makes the row the `n` cells f(0) to f(n - 1) (a source whose rows hold
    // every cell).
    template <class F>
    void llenar(std::size_t n, F&& f) {
        clear();
        celdas_.reserve(n);
        for (std::size_t i = 0; i < n; ++i) celdas_.emplace_back(i, f(i));
        largo_ = n;
    }

    // The last position, held from now on.
    CeldaVista& back() {
        if (celdas_.empty() || celdas_.back().col + 1 != largo_) celdas_.emplace_back(largo_ - 1);
        return celdas_.back().valor;
    }

    void resize(std::size_t n, const CeldaVista& v = {}) {
        while (!celdas_.empty() && celdas_.back().col >= n) celdas_.pop_back();
        if (!std::holds_alternative<std::monostate>(v)) {
            for (std::size_t i = largo_; i < n; ++i) celdas_.emplace_back(i, v);
        }
        largo_ = n;
    }

    void clear() {
        if (indexada_) {
            for (const CeldaEn& c : celdas_) lugar_[c.col] = 0;
            indexada_ = false;
        }
        celdas_.clear();
        largo_ = 0;
        desordenada_ = false;
    }

    // The value held for column `col` (at most MAX_COLUMNA), to be replaced
    // in its place, or else a new absent one at that column, for a source
    // whose cells come in any column order: the row holds one value per
    // column, so it never holds more than MAX_COLUMNA + 1 cells. `ordenar`
    // puts them in column order before the row is read. A row set this way
    // is set only this way until it is cleared.
    CeldaVista& en_columna(std::size_t col) {
        assert(col <= static_cast<std::size_t>(MAX_COLUMNA));
        // Columns in order, and the last column again, need no look-up.
        if (celdas_.empty() || (!desordenada_ && col > celdas_.back().col)) return nueva_en(col);
        if (col == celdas_.back().col) return celdas_.back().valor;
        if (!indexada_) {
            if (lugar_.empty()) lugar_.assign(static_cast<std::size_t>(MAX_COLUMNA) + 1, 0);
            for (std::size_t i = 0; i < celdas_.size(); ++i) lugar_[celdas_[i].col] = static_cast<std::uint32_t>(i + 1);
            indexada_ = true;
        }
        if (const std::uint32_t l = lugar_[col]; l != 0) return celdas_[l - 1].valor;
        desordenada_ = true;
        return nueva_en(col);
    }

    // Calls `f` on the value of every held cell, which it may change (a
    // source that moves the texts its views point into).
    template <class F>
    void cada_valor(F&& f) {
        for (CeldaEn& c : celdas_) f(c.valor);
    }

    // After `en_columna`: the cells in column order.
    void ordenar() {
        if (!desordenada_) return;
        desordenada_ = false;
        std::sort(celdas_.begin(), celdas_.end(), [](const CeldaEn& a, const CeldaEn& b) { return a.col < b.col; });
        for (std::size_t i = 0; i < celdas_.size(); ++i) lugar_[celdas_[i].col] = static_cast<std::uint32_t>(i + 1);
    }

    // Reads position by position, absent ones included.
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = CeldaVista;
        using difference_type = std::ptrdiff_t;
        using pointer = const CeldaVista*;
        using reference = const CeldaVista&;

        const_iterator() = default;
        const_iterator(const Fila* f, std::size_t pos, std::size_t i) : f_(f), pos_(pos), i_(i) {}
        reference operator*() const { return en_celda() ? f_->celdas_[i_].valor : ausente(); }
        pointer operator->() const { return &**this; }
        const_iterator& operator++() {
            if (en_celda()) ++i_;
            ++pos_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator r = *this;
            ++*this;
            return r;
        }
        bool operator==(const const_iterator& o) const { return pos_ == o.pos_; }

    private:
        bool en_celda() const { return i_ < f_->celdas_.size() && f_->celdas_[i_].col == pos_; }
        const Fila* f_ = nullptr;
        std::size_t pos_ = 0;
        std::size_t i_ = 0;
    };
    const_iterator begin() const { return const_iterator(this, 0, 0); }
    const_iterator end() const { return const_iterator(this, largo_, celdas_.size()); }

private:
    // A new absent cell at column `col`, after every held one.
    CeldaVista& nueva_en(std::size_t col) {
        celdas_.emplace_back(col);
        if (indexada_) lugar_[col] = static_cast<std::uint32_t>(celdas_.size());
        if (col >= largo_) largo_ = col + 1;
        return celdas_.back().valor;
    }

    static const CeldaVista& ausente() {
        static const CeldaVista nada;
        return nada;
    }

    std::vector<CeldaEn> celdas_;
    std::size_t largo_ = 0;
    bool desordenada_ = false;
    // For `en_columna`, once a row's columns come out of order: per column,
    // its place in `celdas_` plus one (0: not held), made on first use.
    std::vector<std::uint32_t> lugar_;
    bool indexada_ = false;  // `lugar_` holds this row's cells
};

// Receives each row of a source in order.
using Receptor = std::function<void(const Fila&)>;

}  // namespace lector
