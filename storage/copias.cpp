#include "storage/copias.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>
#include <vector>

#include "common/errores.hpp"
#include "common/texto.hpp"
#include "storage/db.hpp"
#include "storage/esquema.hpp"
#include "common/ficheros.hpp"
#include "storage/producto.hpp"
#include "storage/rutas.hpp"

namespace fs = std::filesystem;

namespace copias {

namespace {

const char* const NO_SE_ENCUENTRA = "No se encuentra el fichero de la copia.";
const char* const DANADA = "La copia está dañada y no se puede restaurar.";
const char* const DISTINTA = "Elige una carpeta distinta de la actual.";
const char* const DENTRO = "La carpeta nueva no puede estar dentro de la actual.";
const char* const NO_SE_PUEDE_ESCRIBIR = "No se puede escribir en esa carpeta.";
const char* const ENCIMA = "No se puede guardar la copia encima de la base de datos en uso.";

std::string no_es_copia() {
    return "Ese fichero no es una copia de seguridad de " + std::string(producto::NOMBRE) + ".";
}

std::string mas_nueva() {
    return "La copia es de una versión más nueva de " + std::string(producto::NOMBRE) + ". Actualiza el programa.";
}

std::string ya_hay_datos() {
    return "En esa carpeta ya hay datos de " + std::string(producto::NOMBRE) + ". Elige una carpeta vacía.";
}

// A file that another program holds (Windows), with the system's reason.
std::string copia_en_uso(const std::string& motivo) {
    return "No se puede leer la copia porque otro programa la está usando: " + motivo + ".";
}

std::string destino_en_uso(const std::string& motivo) {
    return "No se puede guardar la copia en ese fichero porque otro programa lo está usando: " + motivo + ".";
}

// Whether `ruta` names the live database or a file of its journal: by the
// comparison form of paths, or as the same file reached through a link.
bool es_la_base_en_uso(const std::string& ruta) {
    if (rutas::tiene_nul(ruta)) return false;
    const std::string forma = rutas::forma_comparable(ruta);
    const std::string bd = rutas::BD();
    for (const char* sufijo : {"", "-wal", "-shm", "-journal"}) {
        const std::string viva = bd + sufijo;
        if (forma == rutas::forma_comparable(viva)) return true;
        if (ficheros::mismo_fichero(ruta, viva)) return true;
    }
    return false;
}

// Whole seconds since the epoch of a time in nanoseconds, rounded down.
std::time_t segundos(long long ns) {
    return static_cast<std::time_t>(ns >= 0 ? ns / 1000000000LL : -((-ns + 999999999LL) / 1000000000LL));
}

// The first part of the sort key: up to 15 characters after the slug and its hyphen.
std::string texto_orden(const std::string& nombre) {
    const std::size_t inicio = std::min(nombre.size(), producto::CLAVE.size() + 1);
    const std::string_view resto = std::string_view(nombre).substr(inicio);
    std::size_t pos = 0;
    for (int i = 0; i < 15 && pos < resto.size(); ++i) texto::siguiente(resto, pos);
    return std::string(resto.substr(0, pos));
}

bool es_nombre_de_copia(const std::string& nombre) {
    const std::string prefijo = std::string(producto::CLAVE) + "-";
    return nombre.size() >= prefijo.size() && nombre.compare(0, prefijo.size(), prefijo) == 0 &&
           nombre.size() >= 3 && nombre.compare(nombre.size() - 3, 3, ".db") == 0;
}

bool termina_en_db(const std::string& ruta) {
    const std::string m = texto::minusculas_ascii(ruta);
    return m.size() >= 3 && m.compare(m.size() - 3, 3, ".db") == 0;
}

// The read-only address of a backup: a URI over the absolute path, with the
// characters that a URI would read otherwise written as escapes.
std::string direccion_lectura(const std::string& ruta) {
    std::error_code ec;
    fs::path p = fs::absolute(ficheros::camino(ruta), ec);
    std::string absoluta = ec ? ruta : ficheros::texto_camino(p);
    std::string r = "file:";
    if (const std::string larga = ficheros::texto_sistema(absoluta); larga != absoluta) {
        // The long form (Windows) goes as the URI's path itself, without an
        // authority: "file:\\%3F\C:\...".
        absoluta = larga;
    } else {
        r += "//";
        if (absoluta.empty() || absoluta.front() != '/') r.push_back('/');
    }
    for (const char ch : absoluta) {
        switch (ch) {
            case '%':
                r += "%25";
                break;
            case '?':
                r += "%3F";
                break;
            case '#':
                r += "%23";
                break;
            default:
                r.push_back(ch);
        }
    }
    return r + "?mode=ro";
}

db::Conexion abrir_lectura(const std::string& ruta) {
    return db::Conexion(direccion_lectura(ruta), db::Apertura::Lectura, /*uri=*/true);
}

// Copies the live database into `destino`. When the copy fails, the file is
// removed if this copy created it (`nuevo`); an existing file keeps its
// former content, since SQLite writes the copy as one transaction.
void volcar_en(const std::string& destino, bool nuevo) {
    db::Paso paso;
    try {
        db::Conexion copia(destino, db::Apertura::Crear);
        const std::shared_ptr<db::Conexion> viva = db::_con();
        viva->copiar_en(copia);
        // The copy stands alone: rollback journal, no WAL companions when it is opened later.
        const auto modo = copia.fila("PRAGMA journal_mode=DELETE");
        if (!modo || !modo->begin()->is_string() || modo->begin()->get<std::string>() != "delete") {
            throw db::ErrorBD("La copia de la base de datos ha fallado: no se puede dejar en modo de diario normal.");
        }
        copia.cerrar();
    } catch (...) {
        if (nuevo) ficheros::borrar(destino);
        throw;
    }
}

struct Leida {
    Json entrada;
    std::pair<std::string, long long> clave;
};

// Every listed path protected by `proteger` first, the others after, each
// group in its order; then everything from position CONSERVAR on is deleted.
void podar_protegiendo(const std::vector<std::string>& proteger) {
    const Json lista = listar();
    std::set<std::string> formas;
    for (const auto& p : proteger) {
        if (p.empty()) continue;
        try {
            formas.insert(rutas::forma_comparable(p));
        } catch (const std::exception&) {
            // A path that names no file protects nothing.
        }
    }
    std::vector<std::string> delante;
    std::vector<std::string> detras;
    for (const auto& e : lista) {
        const std::string ruta = e["ruta"].get<std::string>();
        bool protegida = false;
        if (!formas.empty()) {
            try {
                protegida = formas.count(rutas::forma_comparable(ruta)) > 0;
            } catch (const std::exception&) {
            }
        }
        (protegida ? delante : detras).push_back(ruta);
    }
    delante.insert(delante.end(), detras.begin(), detras.end());
    for (std::size_t i = CONSERVAR; i < delante.size(); ++i) ficheros::borrar(delante[i]);
}

}  // namespace

// ---- Backups ----

std::string _nombre_libre(const std::string& carpeta) {
    const std::string base = std::string(producto::CLAVE) + "-" + db::hora_local(std::time(nullptr), "%Y%m%d-%H%M%S");
    for (long long n = 1;; ++n) {
        std::string nombre = base;
        if (n > 1) {
            nombre += '-';
            nombre += std::to_string(n);
        }
        nombre += ".db";
        const std::string ruta = rutas::unir(carpeta, nombre);
        try {
            if (rutas::crear_exclusivo(ruta)) return ruta;
        } catch (const std::exception&) {
            // Some systems refuse a file over a folder with another error.
            if (!ficheros::existe(ruta)) throw;
        }
    }
}

void _volcar(const std::string& destino) { volcar_en(destino, !ficheros::existe(destino)); }

std::string crear_fichero(const std::string& ruta) {
    ficheros::comprobar_nombre(ruta);
    if (es_la_base_en_uso(ruta)) throw ErrorValor(ENCIMA);
    if (const auto motivo = ficheros::en_uso(ruta, /*escribir=*/true)) throw ErrorValor(destino_en_uso(*motivo));
    rutas::crear_carpetas(ficheros::texto_camino(ficheros::camino(rutas::absoluta(ruta)).parent_path()));
    _volcar(ruta);
    return ruta;
}

std::string crear(const Json& destino_carpeta, bool podar) {
    if (!valores::vacio(destino_carpeta) && !destino_carpeta.is_string()) {
        throw ErrorOrvela("El destino de la copia de seguridad ha de ser un texto: una carpeta o la ruta de un fichero.");
    }
    const std::string texto = destino_carpeta.is_string() ? destino_carpeta.get<std::string>() : std::string();
    std::string ruta;
    if (!texto.empty() && termina_en_db(texto)) {
        ruta = crear_fichero(texto);
    } else {
        ficheros::comprobar_nombre(texto);
        const std::string carpeta = texto.empty() ? rutas::COPIAS() : texto;
        rutas::crear_carpetas(carpeta);
        ruta = _nombre_libre(carpeta);
        volcar_en(ruta, true);
    }
    if (texto.empty() && podar) podar_protegiendo({ruta});
    return ruta;
}

std::pair<std::string, long long> _clave_orden(const std::string& nombre, const std::string& ruta) {
    const ficheros::Estado e = ficheros::estado(ruta);
    if (e.tipo == ficheros::Tipo::ninguno) {
        throw ficheros::ErrorFicheros("No se puede leer la fecha del fichero", ruta,
                                      std::make_error_code(std::errc::no_such_file_or_directory));
    }
    return {texto_orden(nombre), e.cambio_ns};
}

Json listar() {
    const std::string carpeta = rutas::COPIAS();
    const auto nombres = ficheros::nombres(carpeta);
    if (!nombres) return Json::array();
    std::vector<Leida> leidas;
    for (const auto& nombre : *nombres) {
        if (!es_nombre_de_copia(nombre)) continue;
        const std::string ruta = rutas::unir(carpeta, nombre);
        // An entry that vanishes or cannot be read meanwhile is left out.
        const ficheros::Estado estado = ficheros::estado(ruta);
        if (estado.tipo != ficheros::Tipo::fichero) continue;
        Json e = Json::object();
        e["nombre"] = nombre;
        e["ruta"] = ruta;
        e["tamano"] = static_cast<std::int64_t>(estado.tamano);
        e["fecha"] = db::hora_local(segundos(estado.cambio_ns), "%Y-%m-%d %H:%M:%S");
        leidas.push_back({std::move(e), {texto_orden(nombre), estado.cambio_ns}});
    }
    std::stable_sort(leidas.begin(), leidas.end(), [](const Leida& a, const Leida& b) { return a.clave > b.clave; });
    Json r = Json::array();
    for (auto& l : leidas) r.push_back(std::move(l.entrada));
    return r;
}

void _podar(const std::optional<std::string>& proteger) {
    podar_protegiendo(proteger ? std::vector<std::string>{*proteger} : std::vector<std::string>{});
}

// ---- Check and restore ----

void _comprobar(const std::string& ruta) {
    if (ruta.empty() || rutas::tiene_nul(ruta)) throw ErrorValor(NO_SE_ENCUENTRA);
    ficheros::comprobar_nombre(ruta);
    if (ficheros::estado(ruta).tipo != ficheros::Tipo::fichero) throw ErrorValor(NO_SE_ENCUENTRA);
    // A good backup that another program holds is not a bad one.
    if (const auto motivo = ficheros::en_uso(ruta, /*escribir=*/false)) throw ErrorValor(copia_en_uso(*motivo));
    std::int64_t version = 0;
    bool con_clientes = false;
    bool sana = false;
    try {
        db::Conexion c = abrir_lectura(ruta);
        if (const auto f = c.fila("PRAGMA user_version"); f && f->begin()->is_number_integer()) {
            version = f->begin()->get<std::int64_t>();
        }
        c.cada_fila("SELECT name FROM sqlite_master WHERE type='table'", {}, [&](const Json& f) {
            const Json& nombre = *f.begin();
            if (nombre.is_string() && nombre.get<std::string>() == "clientes") con_clientes = true;
        });
        if (const auto f = c.fila("PRAGMA quick_check")) {
            sana = f->begin()->is_string() && f->begin()->get<std::string>() == "ok";
        }
    } catch (const db::ErrorBD&) {
        throw ErrorValor(no_es_copia());
    }
    if (version < 1 || !con_clientes) throw ErrorValor(no_es_copia());
    if (!sana) throw ErrorValor(DANADA);
    if (version > static_cast<std::int64_t>(db::MIGRACIONES.size())) throw ErrorValor(mas_nueva());
}

void restaurar(const std::string& ruta) {
    _comprobar(ruta);
    std::string seguridad;
    {
        // No other thread touches the database from the safety copy until
        // this thread's connection has reopened the restored content.
        db::Mantenimiento mantenimiento;
        seguridad = crear(nullptr, false);
        db::Conexion copia = abrir_lectura(ruta);
        db::cerrar();
        {
            const std::string bd = rutas::BD();
            db::Conexion viva(bd, db::Apertura::Crear);
            copia.copiar_en(viva);
            viva.cerrar();
        }
        copia.cerrar();
        db::conexion();
    }
    podar_protegiendo({ruta, seguridad});
}

// ---- Change of data folder ----

std::string cambiar_carpeta(const Json& nueva) {
    std::string eleccion;
    if (!valores::vacio(nueva)) {
        eleccion = texto::recortar(nueva.is_string() ? nueva.get_ref<const std::string&>() : valores::texto_de(nueva));
    }
    if (eleccion.empty()) throw ErrorValor(DISTINTA);
    if (rutas::tiene_nul(eleccion)) throw ErrorValor(NO_SE_PUEDE_ESCRIBIR);
    ficheros::comprobar_nombre(eleccion);

    // Held from the checks until the paths are switched: no other thread
    // writes to the old database after the copy, none reopens it after the close.
    db::Mantenimiento mantenimiento;
    const auto actuales = rutas::actuales();
    const std::string carpeta = rutas::absoluta(eleccion);
    const std::string actual = rutas::absoluta(actuales->DATOS);
    if (rutas::forma_comparable(carpeta) == rutas::forma_comparable(actual)) throw ErrorValor(DISTINTA);
    if (rutas::dentro_de(carpeta, actual)) throw ErrorValor(DENTRO);

    try {
        rutas::crear_carpetas(carpeta);
        const std::string prueba = rutas::unir(carpeta, ".prueba-escritura");
        {
            std::ofstream f(ficheros::sistema(prueba), std::ios::binary | std::ios::trunc);
            f << "ok";
            f.close();
            if (!f) throw std::runtime_error("No se puede escribir");
        }
        if (!ficheros::borrar(prueba)) throw std::runtime_error("No se puede borrar");
    } catch (const std::exception&) {
        throw ErrorValor(NO_SE_PUEDE_ESCRIBIR);
    }

    const std::string bd_nueva = rutas::unir(carpeta, ficheros::texto_camino(ficheros::camino(actuales->BD).filename()));
    if (ficheros::existe(bd_nueva)) throw ErrorValor(ya_hay_datos());

    _volcar(bd_nueva);

    const std::string puntero = rutas::FICHERO_CARPETA();
    rutas::crear_carpetas(ficheros::texto_camino(ficheros::camino(puntero).parent_path()));
#ifdef _WIN32
    rutas::escribir_fichero(puntero, carpeta + "\r\n");
#else
    rutas::escribir_fichero(puntero, carpeta + "\n");
#endif

    db::cerrar();
    rutas::usar_datos(carpeta);
    // The copy is in rollback-journal mode: this first connection puts it in
    // WAL mode and runs the schema check before any other thread opens it, so
    // that several threads never race to switch its journal.
    db::conexion();
    return carpeta;
}

}  // namespace copias
