// The engine's calls on files and folders: the one place that knows how the
// platform wants a path handed to it. Every path comes in as UTF-8 text.
//
// On Windows a path goes to the system in its UTF-16 form, and in its long
// form (\\?\ or \\?\UNC\, after making it absolute and normal) once it is
// long enough to pass the system's limit of 260 characters; the names that
// Windows refuses or takes for devices are told apart before anything is
// opened; and a file that another program holds is told from one that is
// missing or damaged. Elsewhere paths go to the system as they are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace ficheros {

// ---- Paths as the system takes them ----

// A path text (UTF-8) as the file system's path, and back.
std::filesystem::path camino(std::string_view ruta);
std::string texto_camino(const std::filesystem::path& p);

// From this many UTF-16 units a path goes to Windows in its long form: the
// system's limit for a folder to be created (260 less 12), which also leaves
// room for the names the database library derives from its file ("-journal").
inline constexpr std::size_t LIMITE_CORTO = 248;

// `ruta` as the system takes it: on Windows its long form when it has
// LIMITE_CORTO units or more once absolute, else as it is. Raises
// std::filesystem::filesystem_error for text that is not UTF-8.
std::filesystem::path sistema(std::string_view ruta);

// The same as UTF-8 text (for the database library, which takes UTF-8).
std::string texto_sistema(std::string_view ruta);

// The long form of `ruta` (Windows): made absolute and normal as the system's
// full-path function does (relative to the current folder, "/" written as
// "\", "." and ".." steps resolved), then \\?\ before a drive path and
// \\?\UNC\ in place of the leading \\ of a network path, when it has `limite`
// units or more; a path that already has such a prefix, or that names a
// device (\\.\), comes back unchanged, and so does a shorter one. Elsewhere
// `ruta` unchanged.
std::string _forma_larga(std::string_view ruta, std::size_t limite = LIMITE_CORTO);

// ---- Names that Windows refuses ----

// The message that refuses `ruta` under Windows' rules for names, or none:
// a component (a drive's "X:" aside) holding one of < > : " | ? * or a
// control character, ending in a dot or a blank, or naming a device (CON,
// PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, COM and LPT with a superscript
// 1, 2 or 3; in any letter case, with or without an extension); or a path in
// the device namespace (\\.\). The message names the refused name. Pure: the
// same rules on every platform.
std::optional<std::string> _rechazo_de_nombre(std::string_view ruta);

// On Windows, raises ErrorValor with that message; elsewhere those names are
// legal and nothing is refused.
void comprobar_nombre(std::string_view ruta);

// ---- Files held by another program ----

// Whether another program holds the existing file `ruta` so that it cannot
// be opened for reading (or for reading and writing, with `escribir`), or
// its first bytes cannot be read: the system's text for it, or none (also
// when the file is missing or refused for another reason, and always where
// files are not held so). Raises nothing.
std::optional<std::string> en_uso(std::string_view ruta, bool escribir);

// ---- Errors ----

// A failure of the file system, whose text is UTF-8 on every platform:
// `que` (the engine's own words), the system's text and the path.
class ErrorFicheros : public std::filesystem::filesystem_error {
public:
    ErrorFicheros(const std::string& que, std::string_view ruta, std::error_code ec);
    const char* what() const noexcept override { return texto_.c_str(); }

private:
    std::string texto_;
};

// ---- Entries ----

enum class Tipo { ninguno, fichero, carpeta, otro };

// What the system says of an entry, links followed.
struct Estado {
    Tipo tipo = Tipo::ninguno;  // ninguno also when it cannot be read
    std::uint64_t tamano = 0;   // bytes, for a file
    long long cambio_ns = 0;    // modification time, nanoseconds since 1970, as finely as the system keeps it
};
Estado estado(std::string_view ruta);

// Whether an entry of that name exists, file, folder or link (a link itself,
// whatever it points to).
bool existe(std::string_view ruta);

// Removes the file `ruta`; true when it is gone (also when there was none).
bool borrar(std::string_view ruta);

// Renames the file `de` to `a`, replacing a file of that name. Raises
// ErrorFicheros.
void renombrar(std::string_view de, std::string_view a);

// The names of the entries of the folder `carpeta`, in the order the system
// gives them ("." and ".." left out), or none when it cannot be read.
std::optional<std::vector<std::string>> nombres(std::string_view carpeta);

// Whether `a` and `b` are the same file (through links, or another spelling
// of the path). False when either cannot be read.
bool mismo_fichero(std::string_view a, std::string_view b);

}  // namespace ficheros
