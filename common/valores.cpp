/*
 * Tests JSON values for emptiness, turns them into text and integers, and reads and writes JSON
 * text. Writing goes from escribir to the recursive escribir_en, which sends texts and member
 * names through escribir_texto and reals through real_a_texto; texto_de shares those pieces and
 * falls back to escribir for values without a plain text form. Integers beyond 64 bits travel as
 * tagged binary values, which entero_grande makes and the writer and digitos_entero_grande
 * recognise by the same subtype. No state is kept between calls.
 */
#include "common/valores.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "common/errores.hpp"
#include "common/texto.hpp"

namespace valores {

// White space is not empty here: "" gives true and " " gives false. NaN does not compare equal to
// 0.0 and so counts as a value, while -0.0 counts as empty.
bool vacio(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return true;
        case Json::value_t::boolean:
            return !v.get<bool>();
        case Json::value_t::number_integer:
            return v.get<std::int64_t>() == 0;
        case Json::value_t::number_unsigned:
            return v.get<std::uint64_t>() == 0;
        case Json::value_t::number_float:
            return v.get<double>() == 0.0;
        case Json::value_t::string:
            return v.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return v.empty();
        case Json::value_t::binary:
            return v.get_binary().empty();
        default:
            return false;
    }
}

// std::to_chars supplies the shortest digits that read back as `x`, in scientific form, and the
// rest only places the point. 1234.5 arrives as "1.2345e+03", which gives digitos "12345",
// exponente 3 and punto 4, and leaves as "1234.5".
std::string real_a_texto(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    // The shortest scientific form of a double takes at most 24 characters
    // ("-2.2250738585072014e-308"), so the buffer is large enough and res.ec needs no test.
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    // Shortest round-trip digits and the decimal exponent of the first one.
    bool negativo = false;
    std::string digitos;
    std::size_t i = 0;
    if (sci[i] == '-') {
        negativo = true;
        ++i;
    }
    for (; i < sci.size() && sci[i] != 'e'; ++i) {
        if (sci[i] != '.') digitos.push_back(sci[i]);
    }
    int exponente = 0;
    // std::from_chars accepts a leading "-" but not a "+", so a plus sign after the "e" has to be
    // stepped over.
    std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponente);
    while (digitos.size() > 1 && digitos.back() == '0') digitos.pop_back();

    const int n = static_cast<int>(digitos.size());
    const int punto = exponente + 1;  // digits before the decimal point
    std::string r = negativo ? "-" : "";
    // The bounds apply to punto, one more than the exponent: 0.0001 has punto -3 and stays
    // positional, 0.00001 has -4 and becomes "1e-05"; 1e15 has 16 and stays positional, 1e16 has
    // 17 and becomes "1e+16".
    if (punto > -4 && punto <= 16) {
        // For 0.00012 digitos is "12" and punto is -3, so three zeros go between "0." and the
        // digits.
        if (punto <= 0) {
            r += "0.";
            r.append(static_cast<std::size_t>(-punto), '0');
            r += digitos;
        } else if (punto >= n) {
            // The digits end before the point and are filled up with zeros: 1500 has digitos "15"
            // and punto 4, which gives "1500.0".
            r += digitos;
            r.append(static_cast<std::size_t>(punto - n), '0');
            r += ".0";
        } else {
            r += digitos.substr(0, static_cast<std::size_t>(punto));
            r += '.';
            r += digitos.substr(static_cast<std::size_t>(punto));
        }
    } else {
        r += digitos[0];
        if (n > 1) {
            r += '.';
            r += digitos.substr(1);
        }
        r += 'e';
        r += exponente < 0 ? '-' : '+';
        const int absoluto = exponente < 0 ? -exponente : exponente;
        // The exponent has at least two digits, as in "1e-05"; one of three digits is written
        // whole.
        if (absoluto < 10) r += '0';
        r += std::to_string(absoluto);
    }
    return r;
}

std::string texto_de(const Json& v) {
    switch (v.type()) {
        case Json::value_t::string:
            return v.get<std::string>();
        case Json::value_t::boolean:
            return v.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(v.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return real_a_texto(v.get<double>());
        default:
            // Values from `entero_grande` also come through here and give their bare digits,
            // because escribir_en adds no quotes to them.
            return escribir(v);
    }
}

namespace {

void escribir_texto(std::string& salida, std::string_view s) {
    static const char* const HEX = "0123456789abcdef";
    salida.push_back('"');
    // Validity is settled once for the whole text. In a valid text the bytes from 0x80 up are
    // copied as they are; otherwise they are decoded one code point at a time, so that a bad byte
    // becomes U+FFFD and the good sequences around it survive.
    const bool valido = texto::utf8_valido(s);
    std::size_t pos = 0;
    while (pos < s.size()) {
        const auto b = static_cast<unsigned char>(s[pos]);
        if (b >= 0x80) {
            if (valido) {
                salida.push_back(static_cast<char>(b));
                ++pos;
            } else {
                texto::anadir(salida, texto::siguiente(s, pos));
            }
            continue;
        }
        ++pos;
        switch (b) {
            case '"': salida += "\\\""; break;
            case '\\': salida += "\\\\"; break;
            case '\n': salida += "\\n"; break;
            case '\r': salida += "\\r"; break;
            case '\t': salida += "\\t"; break;
            case '\b': salida += "\\b"; break;
            case '\f': salida += "\\f"; break;
            default:
                if (b < 0x20) {
                    salida += "\\u00";
                    salida.push_back(HEX[b >> 4]);
                    salida.push_back(HEX[b & 0xF]);
                } else {
                    salida.push_back(static_cast<char>(b));
                }
        }
    }
    salida.push_back('"');
}

void escribir_en(std::string& salida, const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded:
            salida += "null";
            break;
        case Json::value_t::boolean:
            salida += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            salida += std::to_string(v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            salida += std::to_string(v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float: {
            const double x = v.get<double>();
            // "nan", "inf" and "-inf" are not JSON tokens, so they go out as quoted strings to
            // keep the output parseable.
            if (std::isfinite(x)) salida += real_a_texto(x);
            else escribir_texto(salida, real_a_texto(x));
            break;
        }
        case Json::value_t::string:
            escribir_texto(salida, v.get_ref<const std::string&>());
            break;
        case Json::value_t::binary: {
            const auto& bytes = v.get_binary();
            // The subtype decides the form: a large integer is written without quotes, as a number
            // token, while any other binary value is written as a string.
            if (bytes.has_subtype() && bytes.subtype() == SUBTIPO_ENTERO_GRANDE) {
                salida.append(bytes.begin(), bytes.end());
                break;
            }
            escribir_texto(salida, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            break;
        }
        case Json::value_t::array: {
            salida.push_back('[');
            bool primero = true;
            for (const auto& e : v) {
                if (!primero) salida += ", ";
                primero = false;
                escribir_en(salida, e);
            }
            salida.push_back(']');
            break;
        }
        case Json::value_t::object: {
            salida.push_back('{');
            bool primero = true;
            for (const auto& [k, e] : v.items()) {
                if (!primero) salida += ", ";
                primero = false;
                escribir_texto(salida, k);
                salida += ": ";
                escribir_en(salida, e);
            }
            salida.push_back('}');
            break;
        }
    }
}

}  // namespace

Json entero_grande(std::string_view digitos) {
    // The digits are stored unchecked and later written into JSON exactly as given, so the caller
    // must pass a well-formed integer.
    return Json::binary(std::vector<std::uint8_t>(digitos.begin(), digitos.end()), SUBTIPO_ENTERO_GRANDE);
}

std::optional<std::string> digitos_entero_grande(const Json& v) {
    if (!v.is_binary()) return std::nullopt;
    const auto& bytes = v.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != SUBTIPO_ENTERO_GRANDE) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

std::string escribir(const Json& v) {
    std::string salida;
    escribir_en(salida, v);
    return salida;
}

Json leer(std::string_view t) {
    // The JSON parser would skip a byte order mark silently, so it has to be refused before
    // parsing.
    if (t.size() >= 3 && t.substr(0, 3) == "\xEF\xBB\xBF") {
        throw ErrorValor("Texto JSON no válido: empieza con una marca de orden de bytes.");
    }
    try {
        return Json::parse(t.begin(), t.end());
    } catch (const Json::exception& e) {
        throw ErrorValor(std::string("Texto JSON no válido: ") + e.what());
    }
}

std::optional<Json> leer_o_nada(std::string_view t) {
    if (t.size() >= 3 && t.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    // With exceptions turned off, a syntax error comes back as a discarded value, which must not
    // leave this function as if it were data.
    Json v = Json::parse(t.begin(), t.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// The pointer refers to the element inside `v`: it holds only while `v` lives and its members are
// not changed. A member that is present with the value null gives a pointer, not nullptr.
const Json* miembro(const Json& v, std::string_view nombre) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(nombre);
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::int64_t> entero_de_texto(std::string_view s) {
    const std::string t = texto::recortar_amplio(s);
    std::size_t pos = 0;
    bool negativo = false;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        negativo = t[pos] == '-';
        ++pos;
    }
    // A sign with nothing after it, like an empty or blank text, is not a number.
    if (pos >= t.size()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t acumulado = 0;
    constexpr std::int64_t MINIMO = std::numeric_limits<std::int64_t>::min();
    while (pos < t.size()) {
        const int d = texto::valor_digito(texto::siguiente(t, pos));
        if (d < 0) return std::nullopt;
        // Tests for overflow before multiplying. With acumulado at -922337203685477580, digit 8
        // passes and gives exactly the minimum; digit 9 makes the limit -922337203685477579 and is
        // refused.
        if (acumulado < (MINIMO + d) / 10) return std::nullopt;
        acumulado = acumulado * 10 - d;
    }
    if (!negativo) {
        // The minimum has no positive counterpart in 64 bits: "-9223372036854775808" is accepted,
        // "9223372036854775808" is not.
        if (acumulado == MINIMO) return std::nullopt;
        return -acumulado;
    }
    return acumulado;
}

std::int64_t a_entero(const Json& v) {
    switch (v.type()) {
        case Json::value_t::number_integer:
            return v.get<std::int64_t>();
        case Json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw ErrorValor("El número " + std::to_string(u) + " es demasiado grande.");
            }
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            const double x = std::trunc(v.get<double>());
            // The upper bound is excluded because 2^63 is one more than the largest int64, while
            // -2^63 fits exactly. NaN needs its own test, as it would pass both comparisons, and
            // casting any of these values would be undefined behaviour.
            if (std::isnan(x) || x < -9223372036854775808.0 || x >= 9223372036854775808.0) {
                throw ErrorValor("No es un número entero: " + texto_de(v) + ".");
            }
            return static_cast<std::int64_t>(x);
        }
        case Json::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case Json::value_t::string: {
            const auto n = entero_de_texto(v.get_ref<const std::string&>());
            if (!n) throw ErrorValor("No es un número entero: " + v.get<std::string>() + ".");
            return *n;
        }
        default:
            throw ErrorTipo("Se esperaba un número entero.");
    }
}

}  // namespace valores
