// The import application: every data row of the table becomes a row record
// and creates, updates or skips one customer, as the duplicates option says;
// then every listed mobile is unsubscribed and the import is recorded, all in
// one write transaction.
#include <algorithm>
#include <memory>
#include <vector>

#include "common/errores.hpp"
#include "common/texto.hpp"
#include "customers/moviles.hpp"
#include "import/aplicar.hpp"
#include "import/analizar.hpp"
#include "import/mapeo.hpp"
#include "import/registro.hpp"
#include "storage/db.hpp"

namespace importar {

namespace {

constexpr std::size_t NOMBRE = 0;  // position of "nombre" in COLUMNAS
// Stops the build if COLUMNAS is reordered, since _aplicar uses this position to tell whether a
// row has a name.
static_assert(COLUMNAS[NOMBRE] == "nombre");

// The free fields of a row as the JSON text of their record, written into
// `salida`: "{}" for none.
void escribir_extra(const std::vector<std::pair<std::string, std::string>>& extra, std::string& salida) {
    salida.clear();
    salida.push_back('{');
    for (std::size_t i = 0; i < extra.size(); ++i) {
        if (i > 0) salida += ", ";
        valores::escribir_texto(salida, extra[i].first);
        salida += ": ";
        valores::escribir_texto(salida, extra[i].second);
    }
    salida.push_back('}');
}

// The members of a stored free-field text in the form the engine writes it
// (a record of texts without escapes, in valid UTF-8, ", " between members,
// ": " after names, no name twice), as views into it; false for any other
// text, which is read as JSON.
bool miembros_simples(std::string_view t, std::vector<std::pair<std::string_view, std::string_view>>& miembros) {
    miembros.clear();
    if (t.size() < 2 || t.front() != '{' || t.back() != '}') return false;
    for (const char c : t) {
        if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    }
    if (!texto::utf8_valido(t)) return false;
    // A quoted text at `pos`, its content as `dentro`, `pos` after it.
    auto entrecomillado = [&](std::size_t& pos, std::string_view& dentro) {
        if (pos >= t.size() || t[pos] != '"') return false;
        const std::size_t cierre = t.find('"', pos + 1);
        if (cierre == std::string_view::npos) return false;
        dentro = t.substr(pos + 1, cierre - pos - 1);
        pos = cierre + 1;
        return true;
    };
    std::size_t pos = 1;
    const std::size_t fin = t.size() - 1;
    while (pos < fin) {
        std::string_view nombre, valor;
        if (!entrecomillado(pos, nombre) || t.substr(pos, 2) != ": ") return false;
        pos += 2;
        if (!entrecomillado(pos, valor)) return false;
        for (const auto& m : miembros) {
            if (m.first == nombre) return false;
        }
        miembros.emplace_back(nombre, valor);
        if (pos == fin) break;
        if (t.substr(pos, 2) != ", ") return false;
        pos += 2;
        if (pos >= fin) return false;
    }
    return pos == fin;
}

// The per-customer work of one import. It shares the transaction's
// connection, the one timestamp, the consent origin and the tag cache. Every
// statement is prepared once, the insert and the update once for each list
// of columns met, and bound straight from the row record.
class Aplicacion {
public:
    Aplicacion(db::Conexion& c, std::string ahora, std::string origen)
        : c_(c),
          ahora_(std::move(ahora)),
          origen_(std::move(origen)),
          nueva_etiqueta_(c, "INSERT INTO etiquetas(nombre) VALUES(?)"),
          enlace_(c, "INSERT OR IGNORE INTO cliente_etiquetas(cliente_id, etiqueta_id) VALUES(?, ?)"),
          guardado_(c, "SELECT extra, consentimiento FROM clientes WHERE id=?") {
        c_.recorrer("SELECT id, nombre FROM etiquetas", {}, [&](const db::FilaSql& f) {
            const std::string nombre =
                f.tipo(1) == db::TipoValor::Texto ? std::string(f.texto(1)) : valores::texto_de(f.valor(1));
            etiquetas_[texto::minusculas(nombre)] = f.entero(0);
        });
    }

    std::int64_t etiqueta_id(const std::string& nombre) {
        // Names met before in the same spelling skip the lower-casing.
        const auto escrita = escritas_.find(nombre);
        if (escrita != escritas_.end()) return escrita->second;
        std::string clave = texto::minusculas(nombre);
        auto it = etiquetas_.find(clave);
        if (it == etiquetas_.end()) {
            nueva_etiqueta_.texto(1, nombre);
            const std::int64_t id = nueva_etiqueta_.ejecutar().id;
            it = etiquetas_.emplace(std::move(clave), id).first;
        }
        escritas_.emplace(nombre, it->second);
        return it->second;
    }

    void poner_etiquetas(std::int64_t cid, const std::vector<std::string>& nombres) {
        if (nombres.empty()) return;
        // Every name resolved first (missing tags created in list order), then the links.
        ids_etiquetas_.clear();
        for (const auto& n : nombres) ids_etiquetas_.push_back(etiqueta_id(n));
        for (const std::int64_t eid : ids_etiquetas_) {
            enlace_.entero(1, cid);
            enlace_.entero(2, eid);
            enlace_.ejecutar();
        }
    }

    std::int64_t crear(const Registro& reg, const std::optional<std::string>& movil, bool valido,
                       const std::string& original) {
        const bool consiente = reg.consentimiento.has_value();
        const unsigned clave = columnas_de(reg) | (consiente ? 1u << COLUMNAS.size() : 0u);
        db::Sentencia& st = preparada(inserciones_, clave, sql_insercion);
        int k = enlazar_campos(st, reg);
        if (movil) st.texto(++k, *movil);
        else st.nulo(++k);
        st.entero(++k, valido ? 1 : 0);
        st.texto(++k, original);
        escribir_extra(reg.extra, extra_);
        st.texto(++k, extra_);
        st.texto(++k, ahora_);
        st.texto(++k, ahora_);
        if (consiente) {
            st.texto(++k, *reg.consentimiento);
            st.texto(++k, ahora_);
            st.texto(++k, origen_);
        }
        const std::int64_t id = st.ejecutar().id;
        poner_etiquetas(id, reg.etiquetas);
        return id;
    }

    void actualizar(std::int64_t cid, const Registro& reg) {
        guardado_.entero(1, cid);
        // The stored free fields as text (a null as the empty text), unless
        // they are some other kind of value.
        bool extra_de_texto = true;
        const bool hay = guardado_.primera([&](const db::FilaSql& f) {
            const db::TipoValor tipo = f.tipo(0);
            extra_de_texto = tipo == db::TipoValor::Texto || tipo == db::TipoValor::Nulo;
            guardado_extra_.assign(tipo == db::TipoValor::Texto ? f.texto(0) : std::string_view());
            if (f.tipo(1) == db::TipoValor::Texto) antes_.assign(f.texto(1));
            else antes_ = valores::texto_de(f.valor(1));
        });
        if (!hay) throw ErrorOrvela("El cliente " + std::to_string(cid) + " ha desaparecido durante la importación.");
        unsigned clave = columnas_de(reg);
        if (!reg.extra.empty()) {
            clave |= 1u << COLUMNAS.size();
            if (!extra_de_texto) sin_registro(cid);
            extra_fusionado(cid, guardado_extra_, reg.extra);
        }
        // An import never changes a stored "no", and the same answer again
        // leaves its date and origin as they were.
        const bool consiente = reg.consentimiento && *reg.consentimiento != antes_ && antes_ != "no";
        if (consiente) clave |= 1u << (COLUMNAS.size() + 1);
        db::Sentencia& st = preparada(actualizaciones_, clave, sql_actualizacion);
        int k = enlazar_campos(st, reg);
        if (!reg.extra.empty()) st.texto(++k, extra_);
        if (consiente) {
            st.texto(++k, *reg.consentimiento);
            st.texto(++k, ahora_);
            st.texto(++k, origen_);
        }
        st.texto(++k, ahora_);
        st.entero(++k, cid);
        st.ejecutar();
        poner_etiquetas(cid, reg.etiquetas);
    }

private:
    using Sentencias = std::unordered_map<unsigned, std::unique_ptr<db::Sentencia>>;

    // The statement kept under `clave`, prepared from `sql(clave)` when first met.
    db::Sentencia& preparada(Sentencias& sentencias, unsigned clave, std::string (*sql)(unsigned)) {
        auto it = sentencias.find(clave);
        if (it == sentencias.end()) it = sentencias.emplace(clave, std::make_unique<db::Sentencia>(c_, sql(clave))).first;
        return *it->second;
    }

    // One bit for each customer column that the row fills, by its position in COLUMNAS.
    static unsigned columnas_de(const Registro& reg) {
        unsigned r = 0;
        for (std::size_t i = 0; i < COLUMNAS.size(); ++i) {
            if (reg.campos[i]) r |= 1u << i;
        }
        return r;
    }

    // Binds the columns that the row fills, from the first placeholder on;
    // the number of placeholders bound.
    static int enlazar_campos(db::Sentencia& st, const Registro& reg) {
        int k = 0;
        for (const auto& campo : reg.campos) {
            if (campo) st.texto(++k, *campo);
        }
        return k;
    }

    static std::string sql_insercion(unsigned clave) {
        std::string columnas;
        std::size_t n = 0;
        for (std::size_t i = 0; i < COLUMNAS.size(); ++i) {
            if ((clave & (1u << i)) == 0) continue;
            columnas += COLUMNAS[i];
            columnas += ',';
            ++n;
        }
        columnas += "movil,movil_valido,movil_original,extra,alta,modificado";
        n += 6;
        if ((clave & (1u << COLUMNAS.size())) != 0) {
            columnas += ",consentimiento,consentimiento_fecha,consentimiento_origen";
            n += 3;
        }
        std::string marcas;
        for (std::size_t i = 0; i < n; ++i) marcas += i == 0 ? "?" : ",?";
        return "INSERT INTO clientes(" + columnas + ") VALUES(" + marcas + ")";
    }

    // Rebuilds the SET list from the key alone, reading the bits that actualizar set: the columns,
    // then extra at bit COLUMNAS.size(), then consent one bit higher. Those shifts require
    // COLUMNAS.size() + 1 to stay below the bit width of unsigned.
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
        // modificado closes the list, so the trailing ", " of the earlier parts always has
        // something after it.
        return s + "modificado=? WHERE id=?";
    }

    [[noreturn]] static void sin_registro(std::int64_t cid) {
        throw ErrorOrvela("Los campos libres guardados del cliente " + std::to_string(cid) + " no son un objeto JSON.");
    }

    // The stored free fields (their text; the empty text counts as none)
    // with the row's fields set over them, written into `extra_`: a field of
    // the same name is replaced in place, new ones follow in row order. A
    // text in the engine's own form is merged as it stands; any other is
    // read as JSON.
    void extra_fusionado(std::int64_t cid, std::string_view guardado,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
        if (miembros_simples(guardado.empty() ? std::string_view("{}") : guardado, miembros_)) {
            extra_.clear();
            extra_.push_back('{');
            bool primero = true;
            auto coma = [&] {
                if (!primero) extra_ += ", ";
                primero = false;
            };
            for (const auto& [nombre, valor] : miembros_) {
                coma();
                extra_.push_back('"');
                extra_.append(nombre);
                extra_ += "\": ";
                const auto nuevo = std::find_if(extra.begin(), extra.end(),
                                                [&n = nombre](const auto& m) { return m.first == n; });
                if (nuevo == extra.end()) {
                    extra_.push_back('"');
                    extra_.append(valor);
                    extra_.push_back('"');
                } else {
                    valores::escribir_texto(extra_, nuevo->second);
                }
            }
            for (const auto& [nombre, valor] : extra) {
                const auto viejo = std::find_if(miembros_.begin(), miembros_.end(),
                                                [&n = nombre](const auto& m) { return m.first == n; });
                if (viejo != miembros_.end()) continue;
                coma();
                valores::escribir_texto(extra_, nombre);
                extra_ += ": ";
                valores::escribir_texto(extra_, valor);
            }
            extra_.push_back('}');
            return;
        }
        Json o = Json::object();
        if (!guardado.empty()) {
            auto leido = valores::leer_o_nada(guardado);
            if (!leido || !(leido->is_object() || leido->is_null())) sin_registro(cid);
            if (leido->is_object()) o = std::move(*leido);
        }
        valores::Objeto fusion(std::move(o), extra.size());
        for (const auto& [k, v] : extra) fusion.poner(k, Json(v));
        extra_ = valores::escribir(fusion.terminar());
    }

    db::Conexion& c_;
    const std::string ahora_;
    const std::string origen_;
    db::Sentencia nueva_etiqueta_;
    db::Sentencia enlace_;
    db::Sentencia guardado_;
    std::unordered_map<std::string, std::int64_t> etiquetas_;  // by lower-case name
    std::unordered_map<std::string, std::int64_t> escritas_;   // by the spellings met in the file
    Sentencias inserciones_;
    Sentencias actualizaciones_;
    // Buffers kept from one row to the next.
    std::vector<std::int64_t> ids_etiquetas_;
    std::string extra_;
    std::string guardado_extra_;
    std::string antes_;
    std::vector<std::pair<std::string_view, std::string_view>> miembros_;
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

std::string nombre_fichero(std::string_view ruta) {
    if (ruta.size() >= 2 && ruta[1] == ':' &&
        ((ruta[0] >= 'A' && ruta[0] <= 'Z') || (ruta[0] >= 'a' && ruta[0] <= 'z'))) {
        ruta.remove_prefix(2);
    }
    const std::size_t corte = ruta.find_last_of("\\/");
    return std::string(corte == std::string_view::npos ? ruta : ruta.substr(corte + 1));
}

Json _aplicar(const lector::Tabla& tabla, const std::string& ruta, const std::vector<std::string>& mapeo,
              const std::string& duplicados) {
    const std::string fichero = nombre_fichero(ruta);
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
        const Destinos destinos = _destinos(mapeo);
        Registro reg;
        for (const auto& fila : tabla.filas) {
            _registro(fila, destinos, ancho, reg);
            const Json crudo = reg.movil_crudo ? celda_json(*reg.movil_crudo) : Json(nullptr);
            const std::string original = moviles::como_texto(crudo);
            const auto [movil, valido] = moviles::normalizar_texto(original);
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
