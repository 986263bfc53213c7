// The interface's static files: the path test, the content types and the
// reading of a file.
#include "web/estaticos.hpp"

#include <array>
#include <cctype>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/ficheros.hpp"
#include "common/texto.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;

namespace server {

namespace {

constexpr char SEP = rutas::SEPARADOR;

bool es_separador(char c) { return c == '/' || c == '\\'; }

// Lexical normal form: "/" and "\" both separate, empty and "." steps go,
// ".." removes the step before it; nothing is looked up on disk.
std::string normal(std::string_view ruta) {
    std::size_t i = 0;
#ifdef _WIN32
    // A drive letter leads the root.
    if (ruta.size() >= 2 && ruta[1] == ':' && std::isalpha(static_cast<unsigned char>(ruta[0]))) i = 2;
#endif
    const bool absoluta = i < ruta.size() && es_separador(ruta[i]);
    std::string r(ruta.substr(0, i));
    if (absoluta) r.push_back(SEP);
    std::vector<std::string_view> pasos;
    while (i < ruta.size()) {
        while (i < ruta.size() && es_separador(ruta[i])) ++i;
        std::size_t fin = i;
        while (fin < ruta.size() && !es_separador(ruta[fin])) ++fin;
        const std::string_view paso = ruta.substr(i, fin - i);
        i = fin;
        if (paso.empty() || paso == ".") continue;
        if (paso == "..") {
            if (!pasos.empty() && pasos.back() != "..") pasos.pop_back();
            else if (!absoluta) pasos.push_back(paso);
            continue;
        }
        pasos.push_back(paso);
    }
    for (std::size_t k = 0; k < pasos.size(); ++k) {
        if (k > 0) r.push_back(SEP);
        r.append(pasos[k]);
    }
    return r;
}

// The form in which containment is compared: Linux names are case-sensitive,
// Windows names are not.
std::string comparable(std::string ruta) {
#ifdef _WIN32
    for (char& c : ruta) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
#endif
    return ruta;
}

struct TipoMime {
    std::string_view extension;
    std::string_view tipo;
};

// The common web types; the first three entries are the ones the engine
// registers itself, ahead of whatever the platform says.
constexpr std::array<TipoMime, 24> TIPOS = {{
    {".js", "application/javascript"}, {".svg", "image/svg+xml"}, {".webp", "image/webp"},
    {".html", "text/html"},            {".htm", "text/html"},     {".css", "text/css"},
    {".json", "application/json"},     {".map", "application/json"},
    {".png", "image/png"},             {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},             {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},            {".woff2", "font/woff2"},  {".ttf", "font/ttf"},
    {".otf", "font/otf"},              {".txt", "text/plain"},    {".csv", "text/csv"},
    {".xml", "text/xml"},              {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},     {".mp3", "audio/mpeg"},    {".webmanifest", "application/manifest+json"},
}};

bool es_texto(std::string_view tipo) {
    return tipo.starts_with("text/") || tipo == "application/javascript" || tipo == "image/svg+xml" ||
           tipo == "application/json";
}

}  // namespace

// ---- Static files ----

std::string _tipo_de(std::string_view ruta) {
    std::size_t inicio_nombre = 0;
    for (std::size_t i = 0; i < ruta.size(); ++i) {
        if (es_separador(ruta[i])) inicio_nombre = i + 1;
    }
    std::string_view nombre = ruta.substr(inicio_nombre);
    // Leading dots belong to the name (".htaccess" has no extension).
    std::size_t k = 0;
    while (k < nombre.size() && nombre[k] == '.') ++k;
    const std::size_t punto = nombre.rfind('.');
    std::string tipo = "application/octet-stream";
    if (punto != std::string_view::npos && punto >= k) {
        const std::string ext = texto::minusculas_ascii(nombre.substr(punto));
        for (const TipoMime& t : TIPOS) {
            if (t.extension == ext) {
                tipo = std::string(t.tipo);
                break;
            }
        }
    }
    if (es_texto(tipo)) tipo += "; charset=utf-8";
    return tipo;
}

Respuesta _estatico(const std::string& ruta) { return _estatico(ruta, rutas::STATIC()); }

Respuesta _estatico(const std::string& ruta_pedida, const std::string& carpeta) {
    const std::string ruta = ruta_pedida.empty() || ruta_pedida == "/" ? std::string("/index.html") : ruta_pedida;
    const Respuesta no_encontrado = _enviar(404, "No encontrado", "text/plain; charset=utf-8");
    if (rutas::tiene_nul(ruta)) return no_encontrado;

    const std::string base = normal(carpeta);
    std::size_t k = 0;
    while (k < ruta.size() && es_separador(ruta[k])) ++k;
    const std::string relativa = ruta.substr(k);
    std::string unida;
#ifdef _WIN32
    // A part with a drive letter replaces the folder; the test below decides.
    if (relativa.size() >= 2 && relativa[1] == ':') unida = relativa;
    else unida = base + SEP + relativa;
#else
    unida = base + SEP + relativa;
#endif
    const std::string completa = normal(unida);
    const std::string prefijo = comparable(base) + SEP;
    if (!comparable(completa).starts_with(prefijo)) return no_encontrado;
    std::error_code ec;
    if (!fs::is_regular_file(ficheros::camino(completa), ec)) return no_encontrado;

    // A file that cannot be read now is a failure of the request, not a 404.
    std::string bytes = rutas::leer_fichero(completa);
    return _enviar(200, std::move(bytes), _tipo_de(completa));
}

}  // namespace server
