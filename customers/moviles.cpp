#include "customers/moviles.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "common/texto.hpp"

namespace moviles {

namespace {

// The longest integer that an exact conversion may produce. A number in
// scientific notation beyond it (such as 1E999999999) is not converted and
// stays as written; no phone value comes anywhere near it.
constexpr std::size_t MAX_DIGITOS = 400;

// A number read from text: sign, the digit values of mantissa (integer part
// followed by fraction), how many of them stand before the point, and the
// decimal exponent.
struct Decimal {
    bool negativo = false;
    std::vector<int> digitos;
    std::int64_t antes_del_punto = 0;
    std::int64_t exponente = 0;
};

// Reads one or more decimal digits (of any script) at `pos`, appending their
// values to `destino`. False when there is no digit at `pos`.
bool leer_digitos(std::string_view s, std::size_t& pos, std::vector<int>& destino) {
    bool alguno = false;
    while (pos < s.size()) {
        std::size_t siguiente = pos;
        const int d = texto::valor_digito(texto::siguiente(s, siguiente));
        if (d < 0) break;
        destino.push_back(d);
        pos = siguiente;
        alguno = true;
    }
    return alguno;
}

// Reads the exponent digits, saturating far beyond any bound that matters.
bool leer_exponente(std::string_view s, std::size_t& pos, std::int64_t& valor) {
    std::vector<int> digitos;
    if (!leer_digitos(s, pos, digitos)) return false;
    valor = 0;
    for (const int d : digitos) {
        if (valor < 1'000'000'000) valor = valor * 10 + d;
    }
    return true;
}

// Scientific notation over the whole (already trimmed) text: an optional
// sign, digits, optionally a point and more digits, e or E, an optional
// sign and the exponent digits.
std::optional<Decimal> leer_cientifico(std::string_view s) {
    Decimal r;
    std::size_t pos = 0;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        r.negativo = s[pos] == '-';
        ++pos;
    }
    if (!leer_digitos(s, pos, r.digitos)) return std::nullopt;
    r.antes_del_punto = static_cast<std::int64_t>(r.digitos.size());
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        if (!leer_digitos(s, pos, r.digitos)) return std::nullopt;
    }
    if (pos >= s.size() || (s[pos] != 'e' && s[pos] != 'E')) return std::nullopt;
    ++pos;
    bool exponente_negativo = false;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        exponente_negativo = s[pos] == '-';
        ++pos;
    }
    if (!leer_exponente(s, pos, r.exponente)) return std::nullopt;
    if (exponente_negativo) r.exponente = -r.exponente;
    if (pos != s.size()) return std::nullopt;
    return r;
}

// The integer part (cut toward zero) of an exactly read decimal number, in
// ASCII digits, or no value when it would exceed MAX_DIGITOS.
std::optional<std::string> parte_entera(const Decimal& d) {
    const auto n = static_cast<std::int64_t>(d.digitos.size());
    const std::int64_t punto = d.antes_del_punto + d.exponente;  // digits before the point
    // The first significant digit; the padding beyond the mantissa is zeros.
    std::int64_t primero = 0;
    while (primero < n && primero < punto && d.digitos[static_cast<std::size_t>(primero)] == 0) ++primero;
    if (primero >= punto || primero >= n) return std::string("0");
    if (punto - primero > static_cast<std::int64_t>(MAX_DIGITOS)) return std::nullopt;
    std::string r;
    for (std::int64_t i = primero; i < punto; ++i) {
        r.push_back(static_cast<char>('0' + (i < n ? d.digitos[static_cast<std::size_t>(i)] : 0)));
    }
    return d.negativo ? "-" + r : r;
}

// One or more digits, a point and one or more zeros: the digits before the point.
std::optional<std::string> sin_ceros_decimales(std::string_view s) {
    std::size_t pos = 0;
    std::vector<int> digitos;
    if (!leer_digitos(s, pos, digitos)) return std::nullopt;
    const std::size_t punto = pos;
    if (pos >= s.size() || s[pos] != '.') return std::nullopt;
    ++pos;
    if (pos >= s.size()) return std::nullopt;
    for (; pos < s.size(); ++pos) {
        if (s[pos] != '0') return std::nullopt;
    }
    return std::string(s.substr(0, punto));
}

std::string real_como_texto(double x) {
    if (std::isnan(x) || std::isinf(x)) return "";
    // The shortest form that reads back as the same number, read exactly:
    // "1e+23" gives 1 followed by 23 zeros, not the digits of the binary value.
    const std::string corto = valores::real_a_texto(x);
    Decimal d;
    std::size_t pos = 0;
    if (corto[pos] == '-') {
        d.negativo = true;
        ++pos;
    }
    leer_digitos(corto, pos, d.digitos);
    d.antes_del_punto = static_cast<std::int64_t>(d.digitos.size());
    if (pos < corto.size() && corto[pos] == '.') {
        ++pos;
        leer_digitos(corto, pos, d.digitos);
    }
    if (pos < corto.size() && corto[pos] == 'e') {
        ++pos;
        bool negativo = false;
        if (corto[pos] == '+' || corto[pos] == '-') {
            negativo = corto[pos] == '-';
            ++pos;
        }
        leer_exponente(corto, pos, d.exponente);
        if (negativo) d.exponente = -d.exponente;
    }
    // A double has at most 309 integer digits, well inside the bound.
    return parte_entera(d).value_or("");
}

std::size_t largo(std::string_view s) {
    std::size_t n = 0;
    for (const char ch : s) {
        if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    }
    return n;
}

// The last `n` characters of `s`.
std::string_view ultimos(std::string_view s, std::size_t n) {
    std::size_t pos = s.size();
    while (n > 0 && pos > 0) {
        --pos;
        if ((static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) --n;
    }
    return s.substr(pos);
}

}  // namespace

std::string como_texto(const Json& valor) {
    switch (valor.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
        case Json::value_t::boolean:
            return "";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return valores::texto_de(valor);
        case Json::value_t::number_float:
            return real_como_texto(valor.get<double>());
        default:
            break;
    }
    // Texts as they stand; a list or a record as its JSON text.
    const std::string t = texto::recortar(valores::texto_de(valor));
    if (const auto d = leer_cientifico(t)) {
        // An exponent beyond the digits written after the point would fill
        // the integer with digits the text never held: a spreadsheet shows
        // 612345678 as "6.12E+08". Such a text is not converted.
        const auto tras_el_punto = static_cast<std::int64_t>(d->digitos.size()) - d->antes_del_punto;
        if (d->exponente <= tras_el_punto) {
            if (auto entero = parte_entera(*d)) return *entero;
        }
    }
    if (auto entero = sin_ceros_decimales(t)) return *entero;
    return t;
}

Par normalizar(const Json& valor) { return normalizar_texto(como_texto(valor)); }

Par normalizar_texto(std::string_view t) {
    const std::string digitos = texto::solo_digitos(t);
    if (digitos.empty()) return {std::nullopt, false};
    const std::size_t n = largo(digitos);
    const std::string_view d(digitos);
    std::string_view nacional = d;
    if (n == 13 && d.starts_with("0034")) {
        nacional = ultimos(d, 9);
    } else if (n == 11 && d.starts_with("34")) {
        nacional = ultimos(d, 9);
    }
    if (largo(nacional) == 9 && (nacional[0] == '6' || nacional[0] == '7')) {
        return {"34" + std::string(nacional), true};
    }
    return {digitos, false};
}

}  // namespace moviles
