// The values that travel between modules: JSON values with members in order,
// the empty values, the text form of a value and the one JSON writer of the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Every record, list and value that crosses a module boundary.
using Json = nlohmann::ordered_json;

namespace valores {

// Null, false, the number zero, the empty text, an empty list or an empty object.
bool vacio(const Json& v);

// A value that is present and not empty.
inline bool puesto(const Json* v) { return v != nullptr && !vacio(*v); }

// True for a JSON number written without fraction or exponent.
inline bool es_entero(const Json& v) { return v.is_number_integer(); }

// The shortest decimal form of `x` that reads back as the same number: a
// whole number keeps ".0", magnitudes from 1e+16 up or below 0.0001 take
// exponent form ("1e+16", "1e-05"); "nan", "inf" and "-inf" otherwise.
std::string real_a_texto(double x);

// Text form of a value: a text as it stands, an integer in decimal digits,
// true and false as "True" and "False", a real number as `real_a_texto`.
// Null, lists and objects, which have no fixed text form, give their JSON text.
std::string texto_de(const Json& v);

// An integer beyond the 64-bit range as a JSON value: its decimal digits
// (optional "-", no leading zeros) kept in a binary value of subtype
// `SUBTIPO_ENTERO_GRANDE`. `escribir` writes it as a bare number token and
// `texto_de` gives its digits.
inline constexpr std::uint64_t SUBTIPO_ENTERO_GRANDE = 0x45;
Json entero_grande(std::string_view digitos);

// The digits of a value made by `entero_grande`, or no value for any other.
std::optional<std::string> digitos_entero_grande(const Json& v);

// The JSON text of `v`: members in order, ", " between items and ": " after
// names, characters beyond ASCII as themselves. Invalid UTF-8 inside texts is
// written as U+FFFD. A real that is not finite, which JSON cannot hold, is
// written as the text of `real_a_texto` ("nan", "inf", "-inf").
std::string escribir(const Json& v);

// The pieces of `escribir`, each appending to `salida` what it writes for a
// value of its kind: a text (quoted, escaped as JSON needs, characters
// beyond ASCII as themselves, invalid UTF-8 as U+FFFD), an integer, a real.
void escribir_texto(std::string& salida, std::string_view s);
void escribir_entero(std::string& salida, std::int64_t n);
void escribir_real(std::string& salida, double x);

// A value that `escribir` writes as `texto` itself: a JSON text already
// written by the rules of `escribir`, kept in a binary value of subtype
// `SUBTIPO_JSON_ESCRITO`, so that a large reply is written once.
inline constexpr std::uint64_t SUBTIPO_JSON_ESCRITO = 0x4A;
Json json_escrito(std::string_view texto);

// Reads one JSON text. Fails with an invalid-value error (the reader's own
// description) when it is not valid JSON.
Json leer(std::string_view texto);

// Reads one JSON text, or no value when it is not valid JSON.
std::optional<Json> leer_o_nada(std::string_view texto);

// Both readers above take time and memory in proportion to the text: the
// members of an object are gathered first and become its record at its end
// (a repeated name keeps its first place and its last value), and a list is
// built at its exact length, never in a buffer that doubles as it grows.

// A record built member by member in time linear in its members (the
// record's own insertion walks every member to find a repeated name): a name
// set again keeps its first place and takes the new value.
class Objeto {
public:
    // An empty record, with room made for `previstos` members.
    explicit Objeto(std::size_t previstos = 0);
    // The members of the record `base` (an empty record when it is none),
    // then those set.
    explicit Objeto(Json base, std::size_t previstos);
    void poner(std::string nombre, Json valor);
    std::size_t size() const;
    // The record; the builder is left empty.
    Json terminar();

private:
    void indexar(std::size_t capacidad);
    Json r_;
    // Positions of the members (+ 1; 0 is free) by the hash of their names,
    // kept once the record has more than a few members.
    std::vector<std::uint32_t> tabla_;
};

// Frees `v` member by member and leaves null in it. The JSON library's own
// destruction of a list or record first moves all of its members into a
// second buffer, so that a long list takes twice its memory for a moment;
// this one never holds more than the value itself.
void soltar(Json& v);

// One JSON text read under a bound on the memory its value takes.
struct Lectura {
    std::optional<Json> valor;  // no value when the text is not valid JSON or passed the bound
    bool excedido = false;      // the value would take more than the bound
    std::string error;          // the JSON reader's description of an invalid text
};

// Reads one JSON text as `leer` does, stopping as soon as the value read so
// far would take more than `limite` bytes of memory. What is counted is what
// the value holds: a slot for every value, and the heap blocks of its texts,
// lists and records, member names included.
Lectura leer_acotado(std::string_view texto, std::size_t limite);

// A member of an object, or nullptr when `v` is not an object or lacks it.
const Json* miembro(const Json& v, std::string_view nombre);

// Integer conversion of a request value: an integer unchanged, a real number
// cut toward zero, true and false as 1 and 0, a text holding an optionally
// signed whole number with white space around it. Any other text, or a number
// outside the 64-bit range, is an invalid value; null, a list or an object is
// a wrong-type error.
std::int64_t a_entero(const Json& v);

// Reads a decimal whole number with optional sign and surrounding white space
// (Unicode digits allowed, as written); no value when the text is not one or
// falls outside the 64-bit range.
std::optional<std::int64_t> entero_de_texto(std::string_view s);

}  // namespace valores
