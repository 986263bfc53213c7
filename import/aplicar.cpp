// The import application: every data row of the table becomes a row record
// and creates, updates or skips one customer, as the duplicates option says;
// then every listed mobile is unsubscribed and the import is recorded, all in
// one write transaction.
#include <algorithm>
#include <vector>

#include "common/errores.hpp"
#include "common/texto.hpp"
#include "customers/moviles.hpp"
#include "import/importar.hpp"
#include "storage/db.hpp"

namespace importar {

namespace {

constexpr std::size_t NOMBRE = 0;  // position of "nombre" in COLUMNAS
static_assert(COLUMNAS[NOMBRE] == "nombre");

std::string texto_extra(const std::vector<std::pair<std::string, std::string>>& extra) {
    if (extra.empty()) return "{}";
    valores::Objeto o(extra.size());
    for (const auto& [k, v] : extra) o.poner(k, Json(v));
    return valores::escribir(o.terminar());
}

// The per-customer work of one import. It shares the transaction's
// connection, the one timestamp, the consent origin and the tag cache.
// The statement texts are kept by their column list, so that each distinct
// list is prepared once on the connection and reused for every row.
class Aplicacion {
public:
    Aplicacion(db::Conexion& c, std::string ahora, std::string origen)
        : c_(c), ahora_(std::move(ahora)), origen_(std::move(origen)) {
        c_.cada_fila("SELECT id, nombre FROM etiquetas", {}, [&](const Json& f) {
            etiquetas_[texto::minusculas(valores::texto_de(f["nombre"]))] = f["id"].get<std::int64_t>();
        });
    }

    std::int64_t etiqueta_id(const std::string& nombre) {
        // Names met before in the same spelling skip the lower-casing.
        const auto escrita = escritas_.find(nombre);
        if (escrita != escritas_.end()) return escrita->second;
        std::string clave = texto::minusculas(nombre);
        auto it = etiquetas_.find(clave);
        if (it == etiquetas_.end()) {
            const std::int64_t id = c_.ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json(nombre)}).id;
            it = etiquetas_.emplace(std::move(clave), id).first;
        }
        escritas_.emplace(nombre, it->second);
        return it->second;
    }

    void poner_etiquetas(std::int64_t cid, const std::vector<std::string>& nombres) {
        if (nombres.empty()) return;
        std::vector<db::Args> pares;
        pares.reserve(nombres.size());
        for (const auto& n : nombres) pares.push_back({Json(cid), Json(etiqueta_id(n))});
        c_.ejecutar_varios("INSERT OR IGNORE INTO cliente_etiquetas(cliente_id, etiqueta_id) VALUES(?, ?)", pares);
    }

    std::int64_t crear(const Registro& reg, const std::optional<std::string>& movil, bool valido,
                       const std::string& original) {
        const bool consiente = reg.consentimiento.has_value();
        unsigned clave = consiente ? 1u << COLUMNAS.size() : 0u;
        db::Args args;
        args.reserve(COLUMNAS.size() + 9);
        for (std::size_t i = 0; i < COLUMNAS.size(); ++i) {
            if (!reg.campos[i]) continue;
            clave |= 1u << i;
            args.emplace_back(*reg.campos[i]);
        }
        args.emplace_back(movil ? Json(*movil) : Json(nullptr));
        args.emplace_back(valido ? 1 : 0);
        args.emplace_back(original);
        args.emplace_back(texto_extra(reg.extra));
        args.emplace_back(ahora_);
        args.emplace_back(ahora_);
        if (consiente) {
            args.emplace_back(*reg.consentimiento);
            args.emplace_back(ahora_);
            args.emplace_back(origen_);
        }
        auto it = inserciones_.find(clave);
        if (it == inserciones_.end()) it = inserciones_.emplace(clave, sql_insercion(reg, consiente)).first;
        const std::int64_t id = c_.ejecutar(it->second, args).id;
        poner_etiquetas(id, reg.etiquetas);
        return id;
    }

    void actualizar(std::int64_t cid, const Registro& reg) {
        const auto guardado = c_.fila("SELECT extra, consentimiento FROM clientes WHERE id=?", {Json(cid)});
        if (!guardado) throw ErrorOrvela("El cliente " + std::to_string(cid) + " ha desaparecido durante la importación.");
        unsigned clave = 0;
        db::Args args;
        args.reserve(COLUMNAS.size() + 6);
        for (std::size_t i = 0; i < COLUMNAS.size(); ++i) {
            if (!reg.campos[i]) continue;
            clave |= 1u << i;
            args.emplace_back(*reg.campos[i]);
        }
        if (!reg.extra.empty()) {
            clave |= 1u << COLUMNAS.size();
            args.emplace_back(extra_fusionado(cid, (*guardado)["extra"], reg.extra));
        }
        // An import never changes a stored "no", and the same answer again
        // leaves its date and origin as they were.
        const std::string antes = valores::texto_de((*guardado)["consentimiento"]);
        if (reg.consentimiento && *reg.consentimiento != antes && antes != "no") {
            clave |= 1u << (COLUMNAS.size() + 1);
            args.emplace_back(*reg.consentimiento);
            args.emplace_back(ahora_);
            args.emplace_back(origen_);
        }
        args.emplace_back(ahora_);
        args.emplace_back(cid);
        auto it = actualizaciones_.find(clave);
        if (it == actualizaciones_.end()) it = actualizaciones_.emplace(clave, sql_actualizacion(clave)).first;
        c_.ejecutar(it->second, args);
        poner_etiquetas(cid, reg.etiquetas);
    }

private:
    static std::string sql_insercion(const Registro& reg, bool consiente) {
        std::string columnas;
        std::size_t n = 0;
        for (std::size_t i = 0; i < COLUMNAS.size(); ++i) {
            if (!reg.campos[i]) continue;
            columnas += COLUMNAS[i];
            columnas += ',';
            ++n;
        }
        columnas += "movil,movil_valido,movil_original,extra,alta,modificado";
        n += 6;
        if (consiente) {
            columnas += ",consentimiento,consentimiento_fecha,consentimiento_origen";
            n += 3;
        }
        std::string marcas;
        for (std::size_t i = 0; i < n; ++i) marcas += i == 0 ? "?" : ",?";
        return "INSERT INTO clientes(" + columnas + ") VALUES(" + marcas + ")";
    }

    static std::string sql_actualizacion(unsigned clave) {
        std::string s = "UPDATE clientes SET ";
        for (std::size_t i = 0; i < COLUMNAS.size(); ++i) {
            if ((clave & (1u << i)) == 0) continue;
            s += COLUMNAS[i];
            s += "=?, ";
        }
        if ((clave & (1u << COLUMNAS.size())) != 0) s += "extra=?, ";
        if ((clave & (1u << (COLUMNAS.size() + 1))) != 0) {
            s += "consentimiento=?, consentimiento_fecha=?, consentimiento_origen=?, ";
        }
        return s + "modificado=? WHERE id=?";
    }

    // The stored free fields with the row's fields set over them: a field of
    // the same name is replaced in place, new ones follow in row order.
    static std::string extra_fusionado(std::int64_t cid, const Json& guardado,
                                       const std::vector<std::pair<std::string, std::string>>& extra) {
        Json o = Json::object();
        if (guardado.is_string() && !guardado.get_ref<const std::string&>().empty()) {
            auto leido = valores::leer_o_nada(guardado.get_ref<const std::string&>());
            if (!leido || !(leido->is_object() || leido->is_null())) {
                throw ErrorOrvela("Los campos libres guardados del cliente " + std::to_string(cid) +
                                  " no son un objeto JSON.");
            }
            if (leido->is_object()) o = std::move(*leido);
        } else if (!guardado.is_null() && !guardado.is_string()) {
            throw ErrorOrvela("Los campos libres guardados del cliente " + std::to_string(cid) +
                              " no son un objeto JSON.");
        }
        valores::Objeto fusion(std::move(o), extra.size());
        for (const auto& [k, v] : extra) fusion.poner(k, Json(v));
        return valores::escribir(fusion.terminar());
    }

    db::Conexion& c_;
    const std::string ahora_;
    const std::string origen_;
    std::unordered_map<std::string, std::int64_t> etiquetas_;  // by lower-case name
    std::unordered_map<std::string, std::int64_t> escritas_;   // by the spellings met in the file
    std::unordered_map<unsigned, std::string> inserciones_;
    std::unordered_map<unsigned, std::string> actualizaciones_;
};

// Keeps the first of the ids that appear more than once (a customer updated
// by several rows), the others in their order. Sorted, they take a fraction
// of what a hash set of every id would.
void sin_repetidos(Json::array_t& ids) {
    std::vector<std::int64_t> orden;
    orden.reserve(ids.size());
    for (const Json& v : ids) orden.push_back(v.get<std::int64_t>());
    std::sort(orden.begin(), orden.end());
    orden.erase(std::unique(orden.begin(), orden.end()), orden.end());
    if (orden.size() == ids.size()) return;
    std::vector<bool> visto(orden.size(), false);
    std::size_t quedan = 0;
    for (Json& v : ids) {
        const auto pos = static_cast<std::size_t>(
            std::lower_bound(orden.begin(), orden.end(), v.get<std::int64_t>()) - orden.begin());
        if (visto[pos]) continue;
        visto[pos] = true;
        ids[quedan++] = std::move(v);
    }
    ids.resize(quedan);
}

}  // namespace

std::string _fichero(std::string_view ruta) {
    if (ruta.size() >= 2 && ruta[1] == ':' &&
        ((ruta[0] >= 'A' && ruta[0] <= 'Z') || (ruta[0] >= 'a' && ruta[0] <= 'z'))) {
        ruta.remove_prefix(2);
    }
    const std::size_t corte = ruta.find_last_of("\\/");
    return std::string(corte == std::string_view::npos ? ruta : ruta.substr(corte + 1));
}

Json _aplicar(const lector::Tabla& tabla, const std::string& ruta, const std::vector<std::string>& mapeo,
              const std::string& duplicados) {
    const std::string fichero = _fichero(ruta);
    const std::string origen = "importacion:" + fichero;
    const std::string ahora = db::ahora();
    const std::size_t ancho = tabla.cabeceras.size();

    std::int64_t creadas = 0, actualizadas = 0, ignoradas = 0, erroneas = 0;
    // The customers created or updated, in the order first met.
    Json lista = Json::array();
    auto& ids = lista.get_ref<Json::array_t&>();
    ids.reserve(tabla.filas.size());

    const std::int64_t importacion_id = db::transaccion([&](db::Conexion& c) {
        auto existentes = _existentes(c);
        Aplicacion a(c, ahora, origen);
        for (const auto& fila : tabla.filas) {
            const Registro reg = _registro(fila, mapeo, ancho);
            const Json crudo = reg.movil_crudo ? _json(*reg.movil_crudo) : Json(nullptr);
            const std::string original = moviles::como_texto(crudo);
            const auto [movil, valido] = moviles::normalizar(crudo);
            if (!movil && !reg.campos[NOMBRE]) {
                ++erroneas;
                continue;
            }
            const auto previo = valido ? existentes.buscar(*movil) : std::nullopt;
            if (previo) {
                if (duplicados == "ignorar") {
                    ++ignoradas;
                } else if (duplicados == "actualizar") {
                    a.actualizar(*previo, reg);
                    ++actualizadas;
                    ids.emplace_back(*previo);
                } else {
                    ids.emplace_back(a.crear(reg, std::nullopt, false, original));
                    ++creadas;
                }
                continue;
            }
            const std::int64_t id = a.crear(reg, movil, valido, original);
            if (valido) existentes.poner(*movil, id);
            ++creadas;
            ids.emplace_back(id);
        }
        c.ejecutar(
            "UPDATE clientes SET baja_fecha=?, baja_motivo=? WHERE baja_fecha IS NULL AND movil_valido=1 "
            "AND movil IN (SELECT movil FROM exclusiones)",
            {Json(ahora), Json(MOTIVO_EXCLUSION)});
        return c
            .ejecutar(
                "INSERT INTO importaciones(fichero, fecha, leidas, creadas, actualizadas, ignoradas, erroneas) "
                "VALUES(?, ?, ?, ?, ?, ?, ?)",
                {Json(fichero), Json(ahora), Json(tabla.total), Json(creadas), Json(actualizadas), Json(ignoradas),
                 Json(erroneas)})
            .id;
    });

    if (actualizadas > 0) sin_repetidos(ids);
    return Json{{"creadas", creadas},         {"actualizadas", actualizadas}, {"ignoradas", ignoradas},
                {"erroneas", erroneas},       {"ids", std::move(lista)},      {"importacion_id", importacion_id}};
}

}  // namespace importar
