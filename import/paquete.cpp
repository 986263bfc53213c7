#include "import/paquete.hpp"

#include <algorithm>
#include <unordered_map>

#include "import/fichero.hpp"
#include "import/lector.hpp"

namespace lector {

namespace {

// The file as a descriptor: only a regular file within the reader's bound.
int abrir_regular(const std::string& ruta) {
    try {
        return _abrir_descriptor(ruta);
    } catch (const ErrorFichero& e) {
        // The system's own failure (the file went away, cannot be read)
        // reaches the caller as it is.
        if (!e.rechazo()) throw;
        throw ErrorLectura(std::string("No se puede abrir el fichero: ") + e.what() + ".");
    }
}

}  // namespace

void LiberarPaquete::operator()(Paquete* z) const { delete z; }

PaquetePtr _abrir_zip(const std::string& ruta) {
    // The source owns the descriptor from here on.
    return PaquetePtr(new Paquete(zip::abrir_fuente(abrir_regular(ruta))));
}

// ---- Members ----

std::optional<Miembro> Miembro::abrir(Paquete& z, const std::string& nombre, std::uint64_t tope) {
    const zip::Entrada* e = z.archivo().buscar(nombre);
    if (e == nullptr) return std::nullopt;
    if (tope != 0 && e->tamano > tope) xml::danado();
    return Miembro(zip::Flujo(z.archivo(), *e));
}

std::size_t Miembro::leer(char* destino, std::size_t n) { return f_.leer(destino, n); }

void analizar(Miembro& m, xml::Analizador& a) {
    constexpr std::size_t TROZO = 64 * 1024;
    for (;;) {
        char* b = a.buffer(TROZO);
        const std::size_t k = m.leer(b, TROZO);
        a.analizar(k, k == 0);
        if (k == 0) break;
    }
}

// ---- Parts ----

std::optional<xml::Elemento> _xml(Paquete& z, const std::string& nombre) {
    std::optional<Miembro> m = Miembro::abrir(z, nombre, MAX_PARTE);
    if (!m) return std::nullopt;
    xml::Arbol arbol(MAX_PARTE);
    analizar(*m, arbol);
    return arbol.raiz();
}

std::string _resolver(std::string_view carpeta, std::string_view destino) {
    if (!destino.empty() && destino.front() == '/') return std::string(destino.substr(1));
    std::string unido;
    if (!carpeta.empty()) {
        unido.append(carpeta);
        unido.push_back('/');
    }
    unido.append(destino);
    std::vector<std::string_view> tramos;
    std::string_view resto(unido);
    for (;;) {
        const std::size_t barra = resto.find('/');
        const std::string_view t = resto.substr(0, barra);
        if (t == "..") {
            if (!tramos.empty() && tramos.back() != "..") {
                tramos.pop_back();
            } else {
                tramos.push_back(t);
            }
        } else if (!t.empty() && t != ".") {
            tramos.push_back(t);
        }
        if (barra == std::string_view::npos) break;
        resto.remove_prefix(barra + 1);
    }
    std::string r;
    for (const std::string_view t : tramos) {
        if (!r.empty()) r.push_back('/');
        r.append(t);
    }
    return r.empty() ? std::string(".") : r;
}

Relaciones _rels(Paquete& z, const std::string& parte) {
    const std::size_t barra = parte.rfind('/');
    const std::string carpeta = barra == std::string::npos ? std::string() : parte.substr(0, barra);
    const std::string fichero = barra == std::string::npos ? parte : parte.substr(barra + 1);
    const std::string nombre = (carpeta.empty() ? std::string() : carpeta + "/") + "_rels/" + fichero + ".rels";
    Relaciones r;
    const std::optional<xml::Elemento> doc = _xml(z, nombre);
    if (!doc) return r;
    std::unordered_map<std::string, std::size_t> posicion;
    std::optional<std::size_t> sin_id;
    doc->iterar(xml::nombre(NS_PKG, "Relationship"), [&](const xml::Elemento& e) {
        std::pair<std::string, std::string> par(std::string(e.atributo("Type").value_or("")),
                                                _resolver(carpeta, e.atributo("Target").value_or("")));
        const std::optional<std::string_view> id = e.atributo("Id");
        std::size_t* ya = nullptr;
        if (id) {
            const auto it = posicion.find(std::string(*id));
            if (it != posicion.end()) ya = &it->second;
        } else if (sin_id) {
            ya = &*sin_id;
        }
        if (ya != nullptr) {
            r[*ya].second = std::move(par);
            return;
        }
        if (id) {
            posicion.emplace(std::string(*id), r.size());
            r.emplace_back(std::string(*id), std::move(par));
        } else {
            sin_id = r.size();
            r.emplace_back(std::nullopt, std::move(par));
        }
    });
    return r;
}

std::optional<std::string> _destino(const Relaciones& r, std::string_view sufijo) {
    std::optional<std::string> d;
    for (const auto& [id, par] : r) {
        if (par.first.ends_with(sufijo)) d = par.second;
    }
    return d;
}

std::string _libro(Paquete& z) {
    return _destino(_rels(z, ""), "/officeDocument").value_or("xl/workbook.xml");
}

Hojas _hojas(Paquete& z) {
    const std::string libro = _libro(z);
    const std::optional<xml::Elemento> doc = _xml(z, libro);
    if (!doc) throw ErrorLectura("El fichero no es un Excel (.xlsx) válido.");
    const Relaciones rels = _rels(z, libro);
    std::unordered_map<std::string, std::size_t> posicion;
    std::optional<std::size_t> sin_id;
    for (std::size_t i = 0; i < rels.size(); ++i) {
        if (rels[i].first) {
            posicion.emplace(*rels[i].first, i);
        } else {
            sin_id = i;
        }
    }
    const std::string id_r = xml::nombre(NS_R, "id");
    Hojas r;
    doc->iterar(xml::nombre(NS, "sheet"), [&](const xml::Elemento& e) {
        const std::optional<std::string_view> id = e.atributo(id_r);
        std::optional<std::size_t> i;
        if (id) {
            const auto it = posicion.find(std::string(*id));
            if (it != posicion.end()) i = it->second;
        } else {
            i = sin_id;
        }
        if (!i) return;
        const std::optional<std::string_view> n = e.atributo("name");
        r.emplace_back(n ? std::optional<std::string>(std::string(*n)) : std::nullopt, rels[*i].second.second);
    });
    if (r.empty()) throw ErrorLectura("El libro no tiene ninguna hoja.");
    return r;
}

std::vector<std::pair<std::string, std::string>> _hojas_xlsx(Paquete& z) {
    std::vector<std::pair<std::string, std::string>> r;
    for (auto& [n, parte] : _hojas(z)) r.emplace_back(n.value_or(""), std::move(parte));
    return r;
}

}  // namespace lector
