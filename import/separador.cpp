// The separator of a text file, found from the first characters of its text:
// first from quoted fields (which character stands on either side of them),
// then from how consistently each candidate occurs line after line.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/texto.hpp"
#include "import/separador.hpp"

namespace lector {

namespace {

inline bool es_comilla(char32_t c) { return c == '"' || c == '\''; }

inline bool es_palabra(char32_t c) { return c == '_' || texto::es_letra_o_numero(c); }

// Any character that may stand beside a quoted field as its delimiter.
inline bool es_delimitador(char32_t c) { return c != '\n' && !es_comilla(c) && !es_palabra(c); }

inline bool es_candidato(char32_t c) { return c == ';' || c == ',' || c == '\t'; }

// Counts per candidate, in order of first appearance.
struct Cuenta {
    std::vector<std::pair<char, int>> por_candidato;

    void sumar(char c) {
        for (auto& [k, n] : por_candidato) {
            if (k == c) {
                ++n;
                return;
            }
        }
        por_candidato.emplace_back(c, 1);
    }

    // The candidate counted most often; a tie goes to the one counted first.
    std::optional<char> mayor() const {
        std::optional<char> r;
        int mejor = 0;
        for (const auto& [k, n] : por_candidato) {
            if (n > mejor) {
                mejor = n;
                r = k;
            }
        }
        return r;
    }
};

// The four patterns of quoted fields, tried in order.
enum class Patron { delimitador_comilla_delimitador, linea_comilla_delimitador, delimitador_comilla_linea, linea_comilla_linea };

// Scans `s` for the matches of one pattern, left to right and without
// overlap. Returns whether there was any match; counts in `cuenta` the
// delimiters that are candidates.
bool buscar(const std::vector<char32_t>& s, Patron patron, Cuenta& cuenta) {
    const std::size_t n = s.size();
    const bool abre_delimitador =
        patron == Patron::delimitador_comilla_delimitador || patron == Patron::delimitador_comilla_linea;
    const bool cierra_delimitador =
        patron == Patron::delimitador_comilla_delimitador || patron == Patron::linea_comilla_delimitador;
    // A search for a closing quote that failed fails again from any later
    // start with the same quote (and delimiter): remember it.
    std::unordered_set<std::uint64_t> sin_cierre;
    bool alguna = false;
    std::size_t i = 0;
    while (i < n) {
        char32_t d = 0;
        std::size_t q;  // position of the opening quote
        if (abre_delimitador) {
            if (!es_delimitador(s[i])) {
                ++i;
                continue;
            }
            d = s[i];
            q = i + 1;
            if (q + 1 < n && s[q] == ' ' && es_comilla(s[q + 1])) ++q;
            if (q >= n || !es_comilla(s[q])) {
                ++i;
                continue;
            }
        } else {
            if (!es_comilla(s[i]) || (i > 0 && s[i - 1] != '\n')) {
                ++i;
                continue;
            }
            q = i;
        }
        const char32_t comilla = s[q];
        const std::uint64_t clave = (static_cast<std::uint64_t>(comilla) << 32) | d;
        if (sin_cierre.count(clave) != 0) {
            ++i;
            continue;
        }
        // The shortest run up to the first quote followed by what closes.
        std::size_t k = q + 1;
        std::size_t fin = 0;
        bool hallado = false;
        for (; k < n; ++k) {
            if (s[k] != comilla) continue;
            if (cierra_delimitador) {
                if (k + 1 >= n) continue;
                const char32_t siguiente = s[k + 1];
                if (abre_delimitador ? siguiente == d : es_delimitador(siguiente)) {
                    if (!abre_delimitador) d = siguiente;
                    fin = k + 2;
                    if (!abre_delimitador && fin < n && s[fin] == ' ') ++fin;
                    hallado = true;
                    break;
                }
            } else if (k + 1 == n || s[k + 1] == '\n') {
                fin = k + 1;
                hallado = true;
                break;
            }
        }
        if (!hallado) {
            sin_cierre.insert(clave);
            ++i;
            continue;
        }
        alguna = true;
        if (patron != Patron::linea_comilla_linea && es_candidato(d)) cuenta.sumar(static_cast<char>(d));
        i = fin;
    }
    return alguna;
}

std::optional<char> por_comillas(const std::vector<char32_t>& s) {
    for (const Patron p : {Patron::delimitador_comilla_delimitador, Patron::linea_comilla_delimitador,
                           Patron::delimitador_comilla_linea, Patron::linea_comilla_linea}) {
        Cuenta cuenta;
        if (buscar(s, p, cuenta)) return cuenta.mayor();
    }
    return std::nullopt;
}

// How many lines show each count of one candidate, in order of first
// appearance of the count.
struct Frecuencias {
    std::vector<std::pair<int, int>> entradas;  // (count in a line, lines)

    void anotar(int f) {
        for (auto& [k, n] : entradas) {
            if (k == f) {
                ++n;
                return;
            }
        }
        entradas.emplace_back(f, 1);
    }
};

std::optional<char> por_frecuencia(std::string_view muestra) {
    std::vector<std::string_view> lineas;
    for (std::size_t i = 0; i <= muestra.size();) {
        std::size_t j = muestra.find('\n', i);
        if (j == std::string_view::npos) j = muestra.size();
        if (j > i) lineas.push_back(muestra.substr(i, j - i));
        i = j + 1;
    }
    if (lineas.empty()) return std::nullopt;
    const std::size_t trozo = std::min<std::size_t>(10, lineas.size());
    std::vector<Frecuencias> frec(SEPARADORES.size());
    std::vector<char> elegidos;
    std::size_t vistas = 0;
    while (vistas < lineas.size()) {
        const std::size_t hasta = std::min(vistas + trozo, lineas.size());
        for (; vistas < hasta; ++vistas) {
            for (std::size_t c = 0; c < SEPARADORES.size(); ++c) {
                int f = 0;
                for (const char ch : lineas[vistas]) f += ch == SEPARADORES[c] ? 1 : 0;
                frec[c].anotar(f);
            }
        }
        const auto total = static_cast<double>(vistas);
        // Mode of each candidate: (count, score).
        std::vector<std::optional<std::pair<int, int>>> modos(SEPARADORES.size());
        for (std::size_t c = 0; c < SEPARADORES.size(); ++c) {
            const auto& e = frec[c].entradas;
            if (e.size() == 1) {
                if (e[0].first == 0) continue;
                modos[c] = e[0];
                continue;
            }
            std::size_t mejor = 0;
            for (std::size_t k = 1; k < e.size(); ++k) {
                if (e[k].second > e[mejor].second) mejor = k;
            }
            const int m = e[mejor].second;
            modos[c] = std::make_pair(e[mejor].first, m - (static_cast<int>(vistas) - m));
        }
        // Levels 1.00 down to just above 0.90, in steps of 0.01 as the
        // floating point arithmetic gives them.
        for (double nivel = 1.0; elegidos.empty() && nivel >= 0.9; nivel -= 0.01) {
            for (std::size_t c = 0; c < SEPARADORES.size(); ++c) {
                if (!modos[c]) continue;
                const auto [f, puntos] = *modos[c];
                if (f > 0 && puntos > 0 && static_cast<double>(puntos) / total >= nivel) {
                    elegidos.push_back(SEPARADORES[c]);
                }
            }
        }
        if (elegidos.size() == 1) return elegidos[0];
        if (!elegidos.empty()) break;  // a choice of two or more is final
    }
    if (elegidos.empty()) return std::nullopt;
    for (const char preferido : {',', '\t', ';'}) {
        for (const char e : elegidos) {
            if (e == preferido) return e;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string_view _muestra(std::string_view texto) {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < MUESTRA && pos < texto.size(); ++k) texto::siguiente(texto, pos);
    return texto.substr(0, pos);
}

std::optional<char> _detectar(std::string_view muestra) {
    std::vector<char32_t> s;
    s.reserve(muestra.size());
    for (std::size_t pos = 0; pos < muestra.size();) s.push_back(texto::siguiente(muestra, pos));
    if (const auto d = por_comillas(s)) return d;
    return por_frecuencia(muestra);
}

char _separador(std::string_view texto) {
    const std::string_view muestra = _muestra(texto);
    if (const auto d = _detectar(muestra)) return *d;
    // The first line, up to the first line break of any kind.
    std::size_t fin = 0;
    for (std::size_t pos = 0; pos < muestra.size();) {
        const char32_t c = texto::siguiente(muestra, pos);
        if (c == '\r' || c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E) || c == 0x85 ||
            c == 0x2028 || c == 0x2029) {
            break;
        }
        fin = pos;
    }
    const std::string_view primera = muestra.substr(0, fin);
    char mejor = ';';
    std::size_t veces = 0;
    for (const char c : SEPARADORES) {
        std::size_t k = 0;
        for (const char ch : primera) k += ch == c ? 1 : 0;
        if (k > veces) {
            veces = k;
            mejor = c;
        }
    }
    return mejor;
}

}  // namespace lector
