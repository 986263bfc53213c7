#include "import/paquete.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "import/fichero.hpp"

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
        // A refusal by the reader's own rule is reported as an unreadable file, with the reason
        // kept in the message.
        throw ErrorLectura(std::string("No se puede abrir el fichero: ") + e.what() + ".");
    }
}

// Whether two part names are equal without regard to ASCII case.
bool igual_sin_caja(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The member that holds part `nombre`: the one of exactly that name, else
// the first whose name differs from it only in ASCII letter case, as the
// packaging conventions compare part names.
const zip::Entrada* parte(Paquete& z, std::string_view nombre) {
    if (const zip::Entrada* e = z.archivo().buscar(nombre)) return e;
    for (const zip::Entrada& e : z.archivo().entradas()) {
        if (igual_sin_caja(e.nombre, nombre)) return &e;
    }
    return nullptr;
}

}  // namespace

Paquete _abrir_zip(const std::string& ruta) {
    // The source owns the descriptor from here on.
    return Paquete(zip::abrir_fuente(abrir_regular(ruta)));
}

// ---- Members ----

std::optional<Miembro> Miembro::abrir(Paquete& z, const std::string& nombre, std::uint64_t tope) {
    const zip::Entrada* e = parte(z, nombre);
    if (e == nullptr) return std::nullopt;
    if (tope != 0 && e->tamano > tope) danado();
    // Judged by the declared size, which the data must hold exactly. Such a
    // member is no damage: it would grow too far.
    if (e->tamano > GRACIA_PROPORCION && e->tamano / PROPORCION_MAXIMA > e->comprimido) {
        throw ErrorLectura(DEMASIADO_GRANDE);
    }
    return Miembro(zip::Contenido(z.archivo(), *e));
}

std::size_t Miembro::leer(char* destino, std::size_t n) { return c_.leer(destino, n); }

namespace {

// A member is read in chunks of this size, whether in line or on a thread.
constexpr std::size_t TROZO = 64 * 1024;

std::thread lanzar(std::function<void()> f) { return std::thread(std::move(f)); }

std::atomic<Lanzador> lanzador{&lanzar};
// A member of more bytes than this is inflated on a thread of its own.
constexpr std::uint64_t MINIMO_APARTE = 4 * TROZO;

// A member inflated on a thread of its own into a small ring of chunks,
// which the caller takes in order. The thread reads the member exactly as a
// reading in line would (the same calls, the same chunk size), so that the
// same bytes and the same failure come out; a failure reaches the caller
// after every chunk made before it. The thread is stopped and joined when
// the ring goes, also when the caller stops early.
class Tuberia {
public:
    explicit Tuberia(Miembro& m) : m_(m), datos_(std::make_unique<char[]>(TROZO * EN_VUELO)) {
        hilo_ = lanzador.load()([this] { producir(); });
    }
    ~Tuberia() {
        {
            const std::lock_guard<std::mutex> l(mutex_);
            parar_ = true;
        }
        libre_.notify_one();
        hilo_.join();
    }
    Tuberia(const Tuberia&) = delete;
    Tuberia& operator=(const Tuberia&) = delete;

    // Copies the next chunk into `destino` (room for TROZO bytes) and
    // answers its size, 0 for the member's end. Raises what the member
    // raised on the thread.
    std::size_t siguiente(char* destino) {
        std::unique_lock<std::mutex> l(mutex_);
        lleno_.wait(l, [this] { return llenos_ > 0 || error_ != nullptr; });
        if (llenos_ == 0) std::rethrow_exception(error_);
        const std::size_t i = primero_;
        const std::size_t k = largos_[i];
        l.unlock();
        // The slot is the caller's until it is given back.
        std::memcpy(destino, datos_.get() + i * TROZO, k);
        l.lock();
        primero_ = (primero_ + 1) % EN_VUELO;
        --llenos_;
        l.unlock();
        libre_.notify_one();
        return k;
    }

private:
    static constexpr std::size_t EN_VUELO = 8;

    void producir() {
        try {
            std::size_t i = 0;
            for (;;) {
                {
                    std::unique_lock<std::mutex> l(mutex_);
                    libre_.wait(l, [this] { return parar_ || llenos_ < EN_VUELO; });
                    if (parar_) return;
                }
                const std::size_t k = m_.leer(datos_.get() + i * TROZO, TROZO);
                {
                    const std::lock_guard<std::mutex> l(mutex_);
                    largos_[i] = k;
                    ++llenos_;
                }
                lleno_.notify_one();
                if (k == 0) return;
                i = (i + 1) % EN_VUELO;
            }
        } catch (...) {
            {
                const std::lock_guard<std::mutex> l(mutex_);
                error_ = std::current_exception();
            }
            lleno_.notify_one();
        }
    }

    Miembro& m_;
    std::unique_ptr<char[]> datos_;
    std::size_t largos_[EN_VUELO] = {};
    std::size_t primero_ = 0;  // the oldest full slot
    std::size_t llenos_ = 0;
    bool parar_ = false;
    std::exception_ptr error_;
    std::mutex mutex_;
    std::condition_variable lleno_;
    std::condition_variable libre_;
    std::thread hilo_;  // last: started once everything above is made
};

}  // namespace

Lanzador cambiar_lanzador(Lanzador nuevo) { return lanzador.exchange(nuevo); }

void recorrer(Miembro& m, xml::Tokenizador& a) {
    std::optional<Tuberia> t;
    if (m.tamano() > MINIMO_APARTE) {
        try {
            t.emplace(m);
        } catch (const std::system_error&) {
            // No thread to be had: the member is read in line.
        }
    }
    if (t) {
        for (;;) {
            char* b = a.buffer(TROZO);
            const std::size_t k = t->siguiente(b);
            a.consumir(k, k == 0);
            if (k == 0) return;
        }
    }
    for (;;) {
        char* b = a.buffer(TROZO);
        const std::size_t k = m.leer(b, TROZO);
        a.consumir(k, k == 0);
        if (k == 0) break;
    }
}

// ---- Parts ----

std::optional<xml::Elemento> _xml(Paquete& z, const std::string& nombre) {
    std::optional<Miembro> m = Miembro::abrir(z, nombre, MAX_PARTE);
    if (!m) return std::nullopt;
    xml::Arbol arbol(MAX_PARTE);
    recorrer(*m, arbol);
    return arbol.raiz();
}

std::string _resolver(std::string_view carpeta, std::string_view destino) {
    // An absolute target only loses its slash; its "." and ".." segments are not resolved.
    if (!destino.empty() && destino.front() == '/') return std::string(destino.substr(1));
    std::string unido;
    if (!carpeta.empty()) {
        unido.append(carpeta);
        unido.push_back('/');
    }
    unido.append(destino);
    // These views point into `unido`, which must stay unchanged until the result is built.
    std::vector<std::string_view> tramos;
    std::string_view resto(unido);
    for (;;) {
        const std::size_t barra = resto.find('/');
        const std::string_view t = resto.substr(0, barra);
        if (t == "..") {
            // Folder "xl" with "../media/a.png" gives "media/a.png". A ".." with nothing left to
            // cancel is kept, so "../../a" from "xl" gives "../a".
            if (!tramos.empty() && tramos.back() != "..") {
                tramos.pop_back();
            } else {
                tramos.push_back(t);
            }
        } else if (!t.empty() && t != ".") {
            tramos.push_back(t);
        }
        // Without this break, `npos + 1` would wrap to 0 and the last segment would repeat
        // forever.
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
    // "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels", and the empty part name gives
    // "_rels/.rels".
    const std::string nombre = (carpeta.empty() ? std::string() : carpeta + "/") + "_rels/" + fichero + ".rels";
    Relaciones r;
    const std::optional<xml::Elemento> doc = _xml(z, nombre);
    if (!doc) return r;
    // Index in `r` of each id seen. A repeated id overwrites the type and target in place, so ids
    // a, b, a leave two records, a first with the third one's values. Entries without an id share
    // one slot in the same way.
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
        // No early exit, so a later match replaces an earlier one.
        if (par.first.ends_with(sufijo)) d = par.second;
    }
    return d;
}

std::string _libro(Paquete& z) {
    // The usual name serves when the package relationships are absent or name no workbook.
    return _destino(_rels(z, ""), "/officeDocument").value_or("xl/workbook.xml");
}

Hojas _hojas(const xml::Elemento& doc, const Relaciones& rels) {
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
    doc.iterar(xml::nombre(NS, "sheet"), [&](const xml::Elemento& e) {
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

Hojas _hojas(Paquete& z) {
    const std::string libro = _libro(z);
    const std::optional<xml::Elemento> doc = _xml(z, libro);
    if (!doc) throw ErrorLectura("El fichero no es un Excel (.xlsx) válido.");
    return _hojas(*doc, _rels(z, libro));
}

}  // namespace lector
