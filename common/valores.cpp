/*
 * Converts between JSON text, JSON values and plain text, and decides which values count as empty.
 * Writing starts at `escribir` and walks the value recursively, appending to one string, with
 * `escribir_texto`, `escribir_entero` and `escribir_real` doing the leaves. Reading goes through
 * `leer_acotado`: the library's event parser drives `Constructor`, which charges the memory of
 * each piece before keeping it, gathers children in `Tramos` and closes each record through
 * `Objeto`. Two subtypes of binary value carry text that the writer copies out unquoted, so
 * whoever makes them must hand over finished JSON.
 */
#include "common/valores.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "common/errores.hpp"
#include "common/memoria.hpp"
#include "common/texto.hpp"

namespace valores {

// Emptiness goes by type, not by how the value reads: 0, -0.0 and false are empty, while the text
// "0" and a text of blanks are not. NaN compares unequal to 0.0 and so counts as present.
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

// Takes digits and exponent from a scientific form and lays them out again. 1234.5 arrives as
// 1.2345e+03: digits 12345 and exponent 3, so the point goes after the fourth digit.
std::string real_a_texto(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    char buf[64];
    // With no precision given, `to_chars` yields the shortest digits that read back as the same
    // double. The scientific form has one digit before the point, which the arithmetic on
    // `exponente` relies on.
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
    // `from_chars` takes a leading minus but not a plus, so the "+" of "e+03" is stepped over;
    // otherwise the exponent would stay 0.
    std::from_chars(sci.data() + i + 1 + (sci[i + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponente);
    while (digitos.size() > 1 && digitos.back() == '0') digitos.pop_back();

    const int n = static_cast<int>(digitos.size());
    const int punto = exponente + 1;  // digits before the decimal point
    std::string r = negativo ? "-" : "";
    // The bounds at work: 1e15 has `punto` 16 and is written out in full, 1e16 has 17 and takes
    // the exponent. 0.0001 has -3 and stays plain, 0.00001 has -4 and becomes 1e-05.
    if (punto > -4 && punto <= 16) {
        if (punto <= 0) {
            r += "0.";
            // 0.00012 has exponent -4, so `punto` is -3 and three zeros go between "0." and the
            // digits 12.
            r.append(static_cast<std::size_t>(-punto), '0');
            r += digitos;
        } else if (punto >= n) {
            r += digitos;
            // 1200 has digits 12 and `punto` 4, so two zeros are added before ".0". Zero itself
            // has the digit 0 and `punto` 1, and gives "0.0".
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
        // The exponent has at least two digits: 1e-05, but 1e+100.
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
            // Null comes out as the word "null", not as an empty text, so a caller that wants
            // nothing for null has to test for it first.
            return escribir(v);
    }
}

// Alternates between copying a run that needs no change and handling the one character that
// stopped it, until the text is used up.
void escribir_texto(std::string& salida, std::string_view s) {
    static const char* const HEX = "0123456789abcdef";
    salida.push_back('"');
    // Bytes beyond ASCII go as they are when the text is valid UTF-8; in a
    // text that is not, each of its characters is written again, an invalid
    // sequence as U+FFFD. Whether it is valid is looked at only once the
    // first byte beyond ASCII comes (what comes before it is ASCII).
    enum { sin_ver, valido, invalido } utf8 = sin_ver;
    std::size_t pos = 0;
    while (pos < s.size()) {
        // The longest run that needs no escape, appended at once.
        std::size_t fin = pos;
        while (fin < s.size()) {
            const auto b = static_cast<unsigned char>(s[fin]);
            if (b < 0x20 || b == '"' || b == '\\') break;
            if (b >= 0x80) {
                // Checking from `fin` onwards covers the whole text, and the answer is kept in
                // `utf8`, so the check runs at most once per call.
                if (utf8 == sin_ver) utf8 = texto::utf8_valido(s.substr(fin)) ? valido : invalido;
                if (utf8 == invalido) break;
            }
            ++fin;
        }
        salida.append(s.data() + pos, fin - pos);
        pos = fin;
        if (pos == s.size()) break;
        const auto b = static_cast<unsigned char>(s[pos]);
        // Reached only in a text already found invalid, since in a valid one the run goes on over
        // these bytes. `siguiente` moves `pos` forward even on a broken sequence, so the loop
        // advances.
        if (b >= 0x80) {
            texto::anadir(salida, texto::siguiente(s, pos));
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
                salida += "\\u00";
                salida.push_back(HEX[b >> 4]);
                salida.push_back(HEX[b & 0xF]);
        }
    }
    salida.push_back('"');
}

void escribir_entero(std::string& salida, std::int64_t n) {
    // The longest case, the 64-bit minimum, takes 20 characters with its sign, so `to_chars`
    // cannot run out of room and its error code is not looked at.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    salida.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void escribir_real(std::string& salida, double x) {
    if (std::isfinite(x)) salida += real_a_texto(x);
    else escribir_texto(salida, real_a_texto(x));
}

Json json_escrito(std::string_view texto) {
    // The bytes are neither parsed nor checked here; whatever is passed lands in the output as it
    // stands.
    return Json::binary(std::vector<std::uint8_t>(texto.begin(), texto.end()), SUBTIPO_JSON_ESCRITO);
}

namespace {

// Recurses once per level of nesting. All levels append to the same string, so no text is built
// for a child and then copied into its parent.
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
            escribir_entero(salida, v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            salida += std::to_string(v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float:
            escribir_real(salida, v.get<double>());
            break;
        case Json::value_t::string:
            escribir_texto(salida, v.get_ref<const std::string&>());
            break;
        case Json::value_t::binary: {
            const auto& bytes = v.get_binary();
            // Only these two subtypes are copied as they are. Any other binary value is written as
            // a quoted, escaped text made of its bytes.
            if (bytes.has_subtype() &&
                (bytes.subtype() == SUBTIPO_ENTERO_GRANDE || bytes.subtype() == SUBTIPO_JSON_ESCRITO)) {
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

// ---- Records built member by member ----

namespace {

// Up to this many members a repeated name is found by walking them.
constexpr std::size_t POCOS_MIEMBROS = 16;

std::size_t hash_de(std::string_view s) { return std::hash<std::string_view>{}(s); }

}  // namespace

Objeto::Objeto(std::size_t previstos) : r_(Json::value_t::object) {
    r_.get_ref<Json::object_t&>().reserve(previstos);
}

// A `base` that is not a record is replaced by an empty one without an error. A large one is
// indexed at once, so that `poner` does not walk it for every name.
Objeto::Objeto(Json base, std::size_t previstos) : r_(base.is_object() ? std::move(base) : Json(Json::value_t::object)) {
    auto& m = r_.get_ref<Json::object_t&>();
    m.reserve(m.size() + previstos);
    if (m.size() > POCOS_MIEMBROS) indexar(4 * m.size());
}

std::size_t Objeto::size() const { return r_.size(); }

void Objeto::indexar(std::size_t capacidad) {
    // The size must be a power of two, because `& (c - 1)` picks the slot. 17 members ask for 68
    // slots and get 128.
    std::size_t c = 64;
    while (c < capacidad) c *= 2;
    tabla_.assign(c, 0);
    const auto& m = r_.get_ref<const Json::object_t&>();
    for (std::size_t i = 0; i < m.size(); ++i) {
        // The qualified call reaches the underlying vector's access by position; the record's own
        // operator[] looks up a name. A taken slot sends the search on to the next one, wrapping
        // at the end.
        std::size_t h = hash_de(m.Json::object_t::Container::operator[](i).first) & (c - 1);
        while (tabla_[h] != 0) h = (h + 1) & (c - 1);
        tabla_[h] = static_cast<std::uint32_t>(i + 1);
    }
}

void Objeto::poner(std::string nombre, Json valor) {
    auto& m = r_.get_ref<Json::object_t&>();
    // While there is no table, the few members are simply compared one by one. The member that
    // takes the count to 17 builds the table, and searches go through it from then on.
    if (tabla_.empty()) {
        for (auto& d : m) {
            if (d.first == nombre) {
                d.second = std::move(valor);
                return;
            }
        }
        // Appends through the underlying vector, which skips the library's own search for a
        // repeated name; the walk above has just done that search.
        m.Json::object_t::Container::emplace_back(std::move(nombre), std::move(valor));
        if (m.size() > POCOS_MIEMBROS) indexar(4 * m.size());
        return;
    }
    const std::size_t mascara = tabla_.size() - 1;
    std::size_t h = hash_de(nombre) & mascara;
    // Ends at the name or at a free slot. A free slot is there to be found because the table is
    // kept at most half full.
    while (tabla_[h] != 0) {
        auto& d = m.Json::object_t::Container::operator[](tabla_[h] - 1);
        if (d.first == nombre) {
            d.second = std::move(valor);
            return;
        }
        h = (h + 1) & mascara;
    }
    m.Json::object_t::Container::emplace_back(std::move(nombre), std::move(valor));
    // `h` rests on the free slot where the search ended. The size after the append is the new
    // member's position plus one, which is the form the table stores.
    tabla_[h] = static_cast<std::uint32_t>(m.size());
    // At most half full, so that a search stops soon.
    if (2 * m.size() > tabla_.size()) indexar(4 * m.size());
}

Json Objeto::terminar() {
    // The positions must go together with the members: kept, they would point past the end of the
    // empty record left behind.
    tabla_ = {};
    return std::exchange(r_, Json(Json::value_t::object));
}

void soltar(Json& v) {
    if (!v.is_structured()) {
        v = nullptr;
        return;
    }
    // The containers being emptied, outermost first; each member is taken
    // from the end of its container and freed alone once it is empty.
    std::vector<Json> pila;
    // Nesting is followed with this vector instead of recursion, so a deeply nested value does not
    // use up the call stack. `v` is null from here on.
    pila.push_back(std::exchange(v, Json(nullptr)));
    while (!pila.empty()) {
        Json& arriba = pila.back();
        Json hijo;
        if (arriba.is_array()) {
            auto& a = arriba.get_ref<Json::array_t&>();
            if (a.empty()) {
                pila.pop_back();
                continue;
            }
            // The move leaves null in the container, so the `pop_back` that follows has nothing
            // nested to free.
            hijo = std::move(a.back());
            a.pop_back();
        } else {
            auto& o = arriba.get_ref<Json::object_t&>();
            if (o.empty()) {
                pila.pop_back();
                continue;
            }
            hijo = std::move(o.back().second);
            o.Json::object_t::Container::pop_back();
        }
        // The push may move the stack's storage and leave `arriba` dangling, so `arriba` must not
        // be used after it. Anything not pushed is freed when `hijo` goes out of scope.
        if (hijo.is_structured() && !hijo.empty()) pila.push_back(std::move(hijo));
    }
}

// ---- Reading under a bound ----

namespace {

using memoria::bloque;

// A text's own buffer, beyond the short texts kept inside the text itself.
std::size_t buffer_de(const std::string& s) { return memoria::bloque_texto(s.capacity()); }

// Items gathered in blocks that never move once allocated: a long list is
// never copied into a buffer twice its size as it grows. Blocks grow with the
// list up to a fixed size.
template <class T>
class Tramos {
public:
    // Block sizes follow the count so far: 4, 4, 8, 16 and so on up to 65536. A block is filled
    // only to its reserved room, so its items stay where they are; growing `bloques_` moves just
    // the blocks' headers.
    void anadir(T v) {
        if (bloques_.empty() || bloques_.back().size() == bloques_.back().capacity()) {
            bloques_.emplace_back();
            bloques_.back().reserve(std::clamp<std::size_t>(n_, 4, MAX_BLOQUE));
        }
        bloques_.back().push_back(std::move(v));
        ++n_;
    }
    std::size_t size() const { return n_; }
    // Hands every item to `f`, in order, freeing each block once emptied.
    template <class F>
    void vaciar(F&& f) {
        for (auto& b : bloques_) {
            for (auto& e : b) f(e);
            // The swap gives the block's memory back at once, where `clear` would keep it. Source
            // and destination therefore overlap by about one block instead of by the whole list.
            std::vector<T>().swap(b);
        }
        bloques_.clear();
        n_ = 0;
    }

private:
    static constexpr std::size_t MAX_BLOQUE = std::size_t{1} << 16;
    std::vector<std::vector<T>> bloques_;
    std::size_t n_ = 0;
};

// Builds a value from the JSON reader's events, counting what it takes.
class Constructor {
public:
    // The parser calls one method per event and stops at the first that returns false, which is
    // how passing `limite` ends the reading.
    explicit Constructor(std::size_t limite) : limite_(limite) {}

    bool null() { return valor(Json(nullptr), RANURA); }
    bool boolean(bool v) { return valor(Json(v), RANURA); }
    bool number_integer(Json::number_integer_t v) { return valor(Json(v), RANURA); }
    bool number_unsigned(Json::number_unsigned_t v) { return valor(Json(v), RANURA); }
    // An integer in the text that does not fit in 64 bits also arrives here from the parser, and
    // is kept as a real.
    bool number_float(Json::number_float_t v, const Json::string_t&) { return valor(Json(v), RANURA); }
    bool string(Json::string_t& v) {
        // Worked out before the call, because moving the text away would take its buffer along and
        // the capacity read afterwards would be wrong. The value keeps its text in a separate heap
        // object, hence the extra block.
        const std::size_t c = RANURA + bloque(sizeof(std::string)) + buffer_de(v);
        return valor(Json(std::move(v)), c);
    }
    bool binary(Json::binary_t&) { return false; }

    bool start_object(std::size_t) { return abrir(true); }
    bool key(Json::string_t& clave) {
        // Pays for the name only; the slot of its value is charged when the value arrives.
        if (!cargar(sizeof(std::string) + buffer_de(clave))) return false;
        nivel().clave = std::move(clave);
        return true;
    }
    bool end_object() {
        Nivel& n = nivel();
        Objeto o(n.miembros.size());
        n.miembros.vaciar([&](std::pair<std::string, Json>& m) { o.poner(std::move(m.first), std::move(m.second)); });
        // The level closes before the finished record is stored, so that `poner` puts it into the
        // parent. In {"a":{"b":1}} the name "a" waits in the outer level's `clave` while the inner
        // level gathers "b".
        --prof_;
        return poner(o.terminar());
    }
    bool start_array(std::size_t) { return abrir(false); }
    bool end_array() {
        Nivel& n = nivel();
        Json r(Json::value_t::array);
        auto& destino = r.get_ref<Json::array_t&>();
        destino.reserve(n.elementos.size());
        n.elementos.vaciar([&](Json& e) { destino.push_back(std::move(e)); });
        --prof_;
        return poner(std::move(r));
    }

    template <class Excepcion>
    bool parse_error(std::size_t, const std::string&, const Excepcion& e) {
        error = e.what();
        return false;
    }

    std::optional<Json> resultado;
    bool excedido = false;
    std::string error;

private:
    // The slot of one value, in its list or record or alone.
    static constexpr std::size_t RANURA = sizeof(Json);
    // A list or a record: its slot, its container and the header of its buffer.
    static constexpr std::size_t CONTENEDOR = RANURA + 48;

    struct Nivel {
        bool objeto = false;
        std::string clave;
        Tramos<std::pair<std::string, Json>> miembros;
        Tramos<Json> elementos;
    };

    bool cargar(std::size_t c) {
        // Only ever grows, and leaves out the spare room of the gathering blocks.
        usado_ += c;
        if (usado_ <= limite_) return true;
        excedido = true;
        return false;
    }
    // Levels are kept for reuse: their gathering blocks go as they are
    // emptied, the level itself stays.
    bool abrir(bool objeto) {
        if (!cargar(CONTENEDOR)) return false;
        if (prof_ == pila_.size()) pila_.emplace_back();
        pila_[prof_].objeto = objeto;
        ++prof_;
        return true;
    }
    Nivel& nivel() { return pila_[prof_ - 1]; }
    bool valor(Json v, std::size_t c) { return cargar(c) && poner(std::move(v)); }
    bool poner(Json v) {
        if (prof_ == 0) {
            resultado = std::move(v);
        } else {
            Nivel& n = nivel();
            if (n.objeto) n.miembros.anadir({std::move(n.clave), std::move(v)});
            else n.elementos.anadir(std::move(v));
        }
        return true;
    }

    std::vector<Nivel> pila_;
    std::size_t prof_ = 0;
    std::size_t usado_ = 0;
    std::size_t limite_;
};

}  // namespace

Lectura leer_acotado(std::string_view t, std::size_t limite) {
    Lectura r;
    Constructor constructor(limite);
    // The parser returns true only when nothing but white space follows the value. For "1 x" a
    // result has already been stored, yet the text is refused and no value is given.
    if (Json::sax_parse(t.begin(), t.end(), &constructor) && constructor.resultado) {
        r.valor = std::move(constructor.resultado);
    }
    r.excedido = constructor.excedido;
    r.error = std::move(constructor.error);
    return r;
}

Json leer(std::string_view t) {
    // Tested here because the JSON library skips this mark without complaint, and such a text
    // would otherwise be accepted.
    if (t.size() >= 3 && t.substr(0, 3) == "\xEF\xBB\xBF") {
        throw ErrorValor("Texto JSON no válido: empieza con una marca de orden de bytes.");
    }
    Lectura l = leer_acotado(t, std::numeric_limits<std::size_t>::max());
    if (!l.valor) throw ErrorValor("Texto JSON no válido: " + l.error);
    return std::move(*l.valor);
}

std::optional<Json> leer_o_nada(std::string_view t) {
    if (t.size() >= 3 && t.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
    return std::move(leer_acotado(t, std::numeric_limits<std::size_t>::max()).valor);
}

const Json* miembro(const Json& v, std::string_view nombre) {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(nombre);
    // The pointer leads into `v` and is good only while `v` lives and its members stay in place.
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
    if (pos >= t.size()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t acumulado = 0;
    constexpr std::int64_t MINIMO = std::numeric_limits<std::int64_t>::min();
    while (pos < t.size()) {
        // Digits of any script count. A blank or a second sign gives -1, so "- 5" is no number.
        const int d = texto::valor_digito(texto::siguiente(t, pos));
        if (d < 0) return std::nullopt;
        // Tests before multiplying, so that the step below cannot overflow. With
        // -922337203685477580 gathered, a digit 8 still passes and gives exactly the minimum,
        // while a 9 is refused.
        if (acumulado < (MINIMO + d) / 10) return std::nullopt;
        acumulado = acumulado * 10 - d;
    }
    if (!negativo) {
        // The minimum has no positive counterpart: "9223372036854775808" is refused, while the
        // same digits with a minus are accepted.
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
            // The JSON parser gives every non-negative integer this type, so this is the usual
            // road for a number in a request.
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw ErrorValor("El número " + std::to_string(u) + " es demasiado grande.");
            }
            return static_cast<std::int64_t>(u);
        }
        case Json::value_t::number_float: {
            const double x = std::trunc(v.get<double>());
            // Both bounds are powers of two that a double holds exactly. The upper one is excluded
            // because the largest 64-bit integer has no double of its own and would round up to
            // it. 3.9 gives 3 and -3.9 gives -3.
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
