// The program's places on disk: the program folder with the interface files
// and the version, the per-user base folder with the pointer file, and the
// data folder with the database, the log and the backups.
//
// The fixed values are computed on first use. The data-folder group (DATOS,
// BD, REGISTRO, COPIAS) changes only through `usar_datos` and is published as
// one unit: a reader sees the whole old set or the whole new set.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rutas {

// The data-folder group, always replaced whole.
struct Datos {
    std::string DATOS;     // data folder, absolute
    std::string BD;        // DATOS / orvela.db
    std::string REGISTRO;  // DATOS / registro.log
    std::string COPIAS;    // DATOS / copias
};

// Fixes every path (the first step of start-up). Later calls do nothing.
// Fails when the data or backup folder cannot be created, or when the pointer
// file is not valid UTF-8.
void iniciar();

const std::string& APP();
const std::string& STATIC();
const std::string& BASE();
const std::string& FICHERO_CARPETA();

// The current data-folder group, read at the moment of use.
std::shared_ptr<const Datos> actuales();
std::string DATOS();
std::string BD();
std::string REGISTRO();
std::string COPIAS();

// Makes `carpeta` the data folder: switches the four values at once, then
// creates the data folder and its backup folder. Raises the file system's
// error when they cannot be created (the values are switched already).
void usar_datos(const std::string& carpeta);

// The program version from the file VERSION in APP, read on every call;
// "0.0.0" when the file cannot be read.
std::string version();

// The folder named in the pointer file, made absolute, or no value (no file,
// or only white space in it). ErrorValor when the file is not valid UTF-8.
std::optional<std::string> _carpeta_elegida();
std::optional<std::string> _carpeta_elegida(const std::string& fichero);

// The steps of start-up, as pure functions of their inputs.
std::string _base_de(const char* localappdata, const char* home);
std::string _datos_de(const char* orvela_datos, const std::string& fichero_carpeta,
                      const std::string& base);
std::string _app_de(const std::string& carpeta_ejecutable);
std::string _version_de(const std::string& app);

// ---- Path helpers shared by the modules ----

// Separator of the platform.
#ifdef _WIN32
inline constexpr char SEPARADOR = '\\';
#else
inline constexpr char SEPARADOR = '/';
#endif

// `ruta` made absolute against the current folder and normalised: separators
// unified, "." and ".." steps resolved, no trailing separator except at a root.
// Raises std::filesystem::filesystem_error for a text holding a NUL.
std::string absoluta(std::string_view ruta);

// `a` joined with `b` by the platform's separator.
std::string unir(std::string_view a, std::string_view b);

// Comparison form of a path: absolute, and lower case on Windows.
std::string forma_comparable(std::string_view ruta);

// Whether `ruta` lies inside `carpeta` (both compared in their comparison form).
bool dentro_de(std::string_view ruta, std::string_view carpeta);

// Whether the text holds a NUL character (such a path names no file).
bool tiene_nul(std::string_view ruta);

// The whole content of the file `ruta`, as bytes. Raises
// std::filesystem::filesystem_error when it cannot be opened or read (a path
// holding a NUL included).
std::string leer_fichero(const std::string& ruta);

// Creates `carpeta` with every missing parent; on POSIX the folders created
// are private to the user (0700). An existing folder is no error; raises
// std::filesystem::filesystem_error when one cannot be created.
void crear_carpetas(const std::string& carpeta);

// Creates `ruta` as a new empty file private to the user; false when an
// entry of that name already exists. Other failures throw.
bool crear_exclusivo(const std::string& ruta);

// Replaces the file `ruta` whole with `contenido` (written beside it, then
// renamed over it), private to the user on POSIX. Raises
// std::filesystem::filesystem_error, leaving the former file as it was.
void escribir_fichero(const std::string& ruta, std::string_view contenido);

// The folder of the running executable.
std::string carpeta_ejecutable();

}  // namespace rutas
