// The socket service: the request reader of one connection, the listener,
// the serve loop with one thread per connection, the port probe and the stop.
#include "web/servicio.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/entorno.hpp"
#include "common/errores.hpp"
#include "common/valores.hpp"
#include "storage/db.hpp"
#include "storage/producto.hpp"
#include "web/peticiones.hpp"
#include "web/reposo.hpp"
#include "web/respuesta.hpp"
#include "web/ruta.hpp"
#include "web/salida.hpp"

#ifdef _WIN32
#include <malloc.h>
#include <winsock2.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace server {

struct Servidor {
    asio::io_context io;
    tcp::acceptor aceptor{io};
    std::atomic<bool> parar{false};
    std::mutex m;
    std::condition_variable cv;
    bool parado = false;
    // A descriptor held in reserve for the moment the process has none left
    // (POSIX; -1 when it could not be had).
    int reserva = -1;
    Limites limites;
    // Connections being served, each on its thread.
    std::atomic<std::size_t> vivas{0};
    // What every request of this listener brings to its route: the port and
    // the stop of this serve loop.
    Contexto contexto;
};

namespace {

// ---- The connection's request body ----

// A request body as plain bytes. Unlike Beast's string body it reserves
// nothing from Content-Length: memory grows only as bytes arrive.
struct CuerpoLeido {
    using value_type = std::string;

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& cuerpo) : cuerpo_(cuerpo) {}

        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            std::size_t n = 0;
            for (const auto b : beast::buffers_range_ref(buffers)) {
                cuerpo_.append(static_cast<const char*>(b.data()), b.size());
                n += b.size();
            }
            ec = {};
            return n;
        }

        void finish(beast::error_code& ec) { ec = {}; }

    private:
        value_type& cuerpo_;
    };
};

const char* const DEMASIADO_GRANDE = "La petición es demasiado grande.";

// Whether `ec` ends the connection without a word in the log: the client
// dropped it (a reset, a broken pipe; browsers abort requests routinely), or
// it stopped sending its request or reading its reply for the deadline.
// Neither is a failure of the engine.
bool fin_callado(const beast::error_code& ec) {
    return ec == asio::error::broken_pipe || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::network_reset ||
           ec == asio::error::shut_down || ec == asio::error::not_connected || ec == asio::error::timed_out;
}

bool es_error_http(const beast::error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_method).category();
}

// The HTTP facility's own replies (unsupported method, unreadable request):
// plain text, and the connection is closed.
std::string error_http(int codigo, std::string_view texto, bool con_cuerpo) {
    const std::string cuerpo = std::string(texto) + "\n";
    std::string s = "HTTP/1.1 " + std::to_string(codigo) + " " + std::string(_razon(codigo)) + "\r\n";
    s += "Server: ";
    s += producto::NOMBRE;
    s += "\r\nDate: " + _fecha_http() + "\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n";
    s += "Content-Length: " + std::to_string(cuerpo.size()) + "\r\n\r\n";
    if (con_cuerpo) s += cuerpo;
    return s;
}

// ---- Reading and writing with a deadline ----

#ifdef _WIN32
// The longest single WSAPoll: a longer wait is made of slices, and after each
// a read looks at the socket itself, so that a readiness the poll fails to
// report holds a request for one slice, not for its whole deadline. (Under
// wine, on a loaded machine, a request sent whole now and then got no reply
// within the client's deadline; a missed report is the one cause of it here
// that the engine can bound.)
constexpr int TRAMO_MS = 1000;

// Whether a read of `fd` (non-blocking) would not wait: bytes, the end, or
// an error have come.
bool sin_espera_al_leer(tcp::socket::native_handle_type fd) {
    char c;
    return ::recv(fd, &c, 1, MSG_PEEK) >= 0 || ::WSAGetLastError() != WSAEWOULDBLOCK;
}
#endif

// Waits until `fd` can be read (or written, with `escribir`); false when
// `espera` passes first (no limit without one). A failure of the wait itself
// counts as ready: the read or write that follows reports it.
bool listo(tcp::socket::native_handle_type fd, bool escribir, std::optional<std::chrono::milliseconds> espera) {
    const auto fin = std::chrono::steady_clock::now() + espera.value_or(std::chrono::milliseconds(0));
    for (;;) {
        int ms = -1;
        if (espera) {
            const auto queda =
                std::chrono::ceil<std::chrono::milliseconds>(fin - std::chrono::steady_clock::now()).count();
            if (queda <= 0) return false;
            ms = queda > INT_MAX ? INT_MAX : static_cast<int>(queda);
        }
#ifdef _WIN32
        WSAPOLLFD pfd{fd, static_cast<SHORT>(escribir ? POLLWRNORM : POLLRDNORM), 0};
        const int n = WSAPoll(&pfd, 1, ms < 0 || ms > TRAMO_MS ? TRAMO_MS : ms);
        if (n != 0) return true;
        if (!escribir && sin_espera_al_leer(fd)) return true;
#else
        pollfd pfd{fd, static_cast<short>(escribir ? POLLOUT : POLLIN), 0};
        const int n = ::poll(&pfd, 1, ms);
        if (n > 0 || (n < 0 && errno != EINTR)) return true;
#endif
    }
}

// The connection's socket, non-blocking, as a stream whose every read and
// write fails with `timed_out` when it makes no progress for `espera`.
class Flujo {
public:
    Flujo(tcp::socket& s, std::chrono::milliseconds espera) : s_(s), espera_(espera) {
        beast::error_code ec;
        s_.non_blocking(true, ec);
    }

    template <class Buffers>
    std::size_t read_some(const Buffers& b, beast::error_code& ec) {
        return con_plazo(false, [&] { return s_.read_some(b, ec); }, ec);
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& b) {
        beast::error_code ec;
        const std::size_t n = read_some(b, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b, beast::error_code& ec) {
        return con_plazo(true, [&] { return s_.write_some(b, ec); }, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& b) {
        beast::error_code ec;
        const std::size_t n = write_some(b, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

    // Waits, without a time limit, until the client sends the first byte of
    // its next request or closes the connection.
    void esperar_peticion() { static_cast<void>(listo(s_.native_handle(), false, std::nullopt)); }

private:
    template <class F>
    std::size_t con_plazo(bool escribir, const F& intento, beast::error_code& ec) {
        for (;;) {
            const std::size_t n = intento();
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            if (!listo(s_.native_handle(), escribir, espera_)) {
                ec = asio::error::timed_out;
                return 0;
            }
        }
    }

    tcp::socket& s_;
    std::chrono::milliseconds espera_;
};

// Reads the rest of a body into `cuerpo`. A body of unknown length takes its
// turn (TurnoGrande) once it passes CUERPO_GRANDE.
template <class Parser>
void leer_cuerpo(Flujo& flujo, beast::flat_buffer& buf, Parser& cuerpo, std::optional<TurnoGrande>& turno,
                 beast::error_code& ec) {
    while (!cuerpo.is_done()) {
        http::read_some(flujo, buf, cuerpo, ec);
        if (ec) return;
        if (!turno && cuerpo.get().body().size() > CUERPO_GRANDE) turno.emplace();
    }
}

// A request that handled much data has ended since memory was last handed
// back, and how many times it was.
std::atomic<bool> g_memoria_libre{false};
std::atomic<std::uint64_t> g_devoluciones{0};

// ---- One connection ----

// One request from its first byte to its reply, for the idle moments: no
// idle moment comes meanwhile, and a request that wrote to the database or
// handled much data is noted as work when it ends, however it ends.
struct Atendiendo {
    reposo::EnCurso en_curso;
    const std::uint64_t escrituras = db::escrituras();
    bool mucho = false;
    ~Atendiendo() {
        if (mucho || db::escrituras() != escrituras) reposo::trabajo();
    }
    Atendiendo() = default;
    Atendiendo(const Atendiendo&) = delete;
    Atendiendo& operator=(const Atendiendo&) = delete;
};

// Serves the requests of one accepted connection, one after another, on
// the connection's own thread.
class Manejador {
public:
    Manejador(tcp::socket s, std::chrono::milliseconds espera, const Contexto& contexto)
        : sock_(std::move(s)), flujo_(sock_, espera), contexto_(contexto) {}

    void atender() {
        try {
            while (una()) {
            }
        } catch (const boost::system::system_error& e) {
            // A dropped or stalled connection ends quietly; every other
            // failure leaves its trace.
            if (!fin_callado(e.code())) salida::informar("Error al atender una conexión:\n" + errores::describir(e));
        } catch (const std::exception& e) {
            salida::informar("Error al atender una conexión:\n" + errores::describir(e));
        } catch (...) {
            salida::informar("Error al atender una conexión.\n");
        }
        finish();
    }

private:
    void escribir(const std::string& bytes) { asio::write(flujo_, asio::buffer(bytes)); }

    void enviar(const Respuesta& r, bool con_cuerpo = true) { escribir(_bytes(r, _fecha_http(), con_cuerpo)); }

    // One request and its reply; false when the connection is to end.
    bool una() {
        http::request_parser<http::empty_body> cab;
        cab.header_limit(static_cast<std::uint32_t>(LIMITE_CABECERAS));
        // The body's size is weighed after the Host and product-header checks.
        cab.body_limit(boost::none);
        beast::error_code ec;
        if (buf_.size() == 0) flujo_.esperar_peticion();
        Atendiendo atendiendo;
        http::read_header(flujo_, buf_, cab, ec);
        if (ec) {
            if (ec == http::error::header_limit) {
                enviar(_rechazo(431, "Las cabeceras de la petición son demasiado grandes."));
            } else if (ec == http::error::bad_content_length) {
                enviar(_rechazo(400, "La longitud de la petición (Content-Length) no es válida."));
            } else if (es_error_http(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message) {
                escribir(error_http(400, "Petición mal formada.", true));
            }
            return false;
        }

        const auto& req = cab.get();
        const http::verb metodo = req.method();
        if (metodo != http::verb::get && metodo != http::verb::post) {
            escribir(error_http(501, "Método no admitido: " + std::string(req.method_string()),
                                metodo != http::verb::head));
            return false;
        }
        std::vector<std::string> codificaciones;
        std::size_t hosts = 0;
        for (const auto& f : req) {
            if (f.name() == http::field::transfer_encoding) codificaciones.emplace_back(f.value());
            else if (f.name() == http::field::host) ++hosts;
        }
        if (const auto rechazo = _rechazo_de_cabeceras(hosts, codificaciones)) {
            enviar(*rechazo);
            return false;
        }
        Peticion p;
        p.contexto = &contexto_;
        p.destino = std::string(req.target());
        if (const auto h = req.find(http::field::host); h != req.end()) p.host = std::string(h->value());
        if (const auto x = req.find(producto::CABECERA); x != req.end()) p.cabecera = std::string(x->value());
        const bool seguir = req.keep_alive();
        const auto largo = cab.content_length();
        const bool demasiado = largo && *largo > LIMITE_CUERPO;

        Respuesta r;
        bool leido = false;
        bool plazo_vencido = false;
        std::optional<TurnoGrande> turno;
        if (metodo == http::verb::get) {
            r = demasiado && _host_ok(p.host) ? _rechazo(413, DEMASIADO_GRANDE) : do_GET(p);
            leido = cab.is_done();
        } else {
            std::optional<http::request_parser<CuerpoLeido>> cuerpo;
            r = do_POST(p, [&]() -> std::string {
                if (demasiado) throw ErrorApi(DEMASIADO_GRANDE, 413);
                cuerpo.emplace(std::move(cab));
                cuerpo->body_limit(LIMITE_CUERPO);
                if (!cuerpo->is_done()) {
                    // A large body is read in its turn.
                    if (largo && *largo > CUERPO_GRANDE) turno.emplace();
                    const auto& h = cuerpo->get();
                    if (const auto e = h.find(http::field::expect);
                        e != h.end() && beast::iequals(e->value(), "100-continue")) {
                        // Written here, inside the reply mapping: a client gone
                        // meanwhile must not come out as a failure of the route.
                        beast::error_code ec_continuar;
                        asio::write(flujo_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")),
                                    ec_continuar);
                        if (fin_callado(ec_continuar)) {
                            perdida_ = true;
                            throw ErrorApi("Petición no válida.");
                        }
                        if (ec_continuar) throw boost::system::system_error(ec_continuar, "write");
                    }
                    beast::error_code ec_cuerpo;
                    leer_cuerpo(flujo_, buf_, *cuerpo, turno, ec_cuerpo);
                    if (ec_cuerpo == http::error::body_limit) throw ErrorApi(DEMASIADO_GRANDE, 413);
                    // A stalled body: the connection is closed without a reply.
                    plazo_vencido = ec_cuerpo == asio::error::timed_out;
                    // A body that did not arrive whole is not taken.
                    if (ec_cuerpo) throw ErrorApi("Petición no válida.");
                }
                return std::move(cuerpo->get().body());
            });
            leido = cuerpo ? cuerpo->is_done() : cab.is_done();
        }
        turno.reset();
        if (perdida_ || plazo_vencido) return false;
        // Unread bytes must never be taken as the next request.
        if (!leido) r.cerrar = true;
        atendiendo.mucho = r.devolver_memoria;
        if (r.devolver_memoria) g_memoria_libre = true;
        enviar(r);
        return seguir && !r.cerrar;
    }

    void finish() {
        beast::error_code ec;
        sock_.shutdown(tcp::socket::shutdown_both, ec);
        sock_.close(ec);
        try {
            db::cerrar_hilo();
        } catch (...) {
        }
    }

    tcp::socket sock_;
    Flujo flujo_;
    const Contexto& contexto_;
    beast::flat_buffer buf_;
    bool perdida_ = false;  // the client dropped the connection
};

// ---- The server ----

void cerrar_al_ejecutar(tcp::socket::native_handle_type fd) {
#ifndef _WIN32
    const int f = ::fcntl(fd, F_GETFD);
    if (f >= 0) ::fcntl(fd, F_SETFD, f | FD_CLOEXEC);
#else
    (void)fd;
#endif
}

// Sets `a` up as the listener on 127.0.0.1 and `puerto`: bound and
// listening. The port probe does the same, so that it finds a port free
// exactly when the listener can take it. Returns the failure of the bind or
// of the listen (the port is taken); raises when no socket can be made.
beast::error_code preparar(tcp::acceptor& a, int puerto) {
    const tcp::endpoint donde(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(puerto));
    a.open(donde.protocol());
    cerrar_al_ejecutar(a.native_handle());
#ifdef _WIN32
    // Exclusive use: no other socket can bind the port while the listener
    // holds it, whatever options that socket sets.
    const BOOL si = TRUE;
    if (::setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&si),
                     sizeof si) != 0) {
        throw std::system_error(::WSAGetLastError(), std::system_category(), "setsockopt");
    }
#else
    // Connections of an engine that ended a moment ago, waiting in TIME_WAIT,
    // do not keep the port; a socket that listens on it does.
    a.set_option(asio::socket_base::reuse_address(true));
#endif
    beast::error_code ec;
    a.bind(tcp::endpoint(donde), ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

// Hands an accepted connection to a thread of its own, counted among the
// live connections while it runs. The interrupt signals stay with the main
// thread, whose serve loop handles them.
void lanzar_hilo(Servidor& s, tcp::socket sock) {
#ifndef _WIN32
    sigset_t bloquear;
    sigset_t antes;
    sigemptyset(&bloquear);
    sigaddset(&bloquear, SIGINT);
    sigaddset(&bloquear, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &bloquear, &antes);
#endif
    s.vivas.fetch_add(1);
    try {
        std::thread([&srv = s, sk = std::move(sock)]() mutable {
            {
                Manejador m(std::move(sk), srv.limites.espera, srv.contexto);
                m.atender();
            }
            srv.vivas.fetch_sub(1);
        }).detach();
    } catch (const std::exception& e) {
        s.vivas.fetch_sub(1);
        salida::informar("No se puede atender una conexión:\n" + errores::describir(e));
    }
#ifndef _WIN32
    pthread_sigmask(SIG_SETMASK, &antes, nullptr);
#endif
}

bool sin_descriptores(const beast::error_code& ec) {
#ifdef _WIN32
    return ec == asio::error::no_descriptors;
#else
    return ec == asio::error::no_descriptors ||
           (ec.category() == asio::error::get_system_category() && ec.value() == ENFILE);
#endif
}

// Takes the reserve descriptor again when it was lost (another thread took
// the slot it gave up); whether the reserve is held. Tried before every
// accept, so that a descriptor that comes free goes to the reserve first.
bool reponer_reserva(Servidor& s) {
#ifdef _WIN32
    (void)s;
    return true;
#else
    if (s.reserva < 0) s.reserva = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return s.reserva >= 0;
#endif
}

// With no descriptor left, the connection waiting first is taken with the
// reserve descriptor and closed at once: its client learns that it will not
// be served instead of waiting, and the connections being served go on.
// False when there is no reserve to give up.
bool rechazar_uno(Servidor& s) {
#ifdef _WIN32
    (void)s;
    return false;
#else
    if (s.reserva < 0) return false;
    ::close(s.reserva);
    s.reserva = -1;
    const int fd = ::accept(s.aceptor.native_handle(), nullptr, nullptr);
    if (fd >= 0) ::close(fd);
    static_cast<void>(reponer_reserva(s));
    return true;
#endif
}

// A connection past the bound of live connections: answered 503 and closed on
// the accepting thread, which never waits for the client. What the client has
// sent by now is read first, so that closing with unread bytes does not reset
// the connection before the reply is seen.
void sin_cupo(tcp::socket& sock) {
    beast::error_code ec;
    sock.non_blocking(true, ec);
    std::array<char, 16384> descarte;
    for (int i = 0; i < 4 && !ec; ++i) sock.read_some(asio::buffer(descarte), ec);
    const std::string r =
        _bytes(_rechazo(503, "El motor está atendiendo demasiadas conexiones. Inténtalo de nuevo en unos momentos."),
               _fecha_http());
    asio::write(sock, asio::buffer(r), ec);
    sock.shutdown(tcp::socket::shutdown_send, ec);
    sock.close(ec);
}

// Accepts connections until a stop is asked for or an interrupt arrives,
// looking for either at least every 0.5 s.
void aceptar(Servidor& s, const Interrupcion& interrupcion) {
    const auto fd = s.aceptor.native_handle();
    while (!s.parar.load() && !interrupcion.load(std::memory_order_relaxed)) {
#ifdef _WIN32
        WSAPOLLFD pfd{fd, POLLRDNORM, 0};
        const int n = WSAPoll(&pfd, 1, 500);
#else
        pollfd pfd{fd, POLLIN, 0};
        const int n = ::poll(&pfd, 1, 500);
#endif
        if (n <= 0) continue;
        if (!reponer_reserva(s)) {
            // Every descriptor is in use: a connection taken now could not be
            // refused later. Wait for one to come free.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        beast::error_code ec;
        tcp::socket sock(s.io);
        s.aceptor.accept(sock, ec);
        if (ec) {
            if (sin_descriptores(ec) && rechazar_uno(s)) continue;
            // A connection gone before it was taken, or no descriptor left:
            // try again after a short pause instead of spinning.
            if (ec != asio::error::would_block && ec != asio::error::try_again) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            continue;
        }
        cerrar_al_ejecutar(sock.native_handle());
        if (s.vivas.load() >= s.limites.conexiones) {
            sin_cupo(sock);
            continue;
        }
        sock.set_option(tcp::no_delay(true), ec);
        lanzar_hilo(s, std::move(sock));
    }
}

}  // namespace

// ---- Port choice ----

int puerto_libre() {
    std::vector<int> candidatos;
    const std::optional<std::string> fijo = entorno::variable(std::string(producto::PREFIJO_ENV) + "PUERTO");
    if (fijo) {
        const auto n = valores::entero_de_texto(*fijo);
        if (!n) throw ErrorValor("El puerto de ORVELA_PUERTO no es un número entero: " + *fijo);
        if (*n < 0 || *n > 65535) {
            throw ErrorValor("El puerto de ORVELA_PUERTO está fuera del intervalo de 0 a 65535: " + *fijo);
        }
        candidatos.push_back(static_cast<int>(*n));
    } else {
        candidatos.assign(producto::PUERTOS.begin(), producto::PUERTOS.end());
    }
    asio::io_context io;
    for (const int puerto : candidatos) {
        tcp::acceptor prueba(io);
        if (!preparar(prueba, puerto)) return puerto;
    }
    if (fijo) throw ErrorOrvela("El puerto " + std::to_string(candidatos.front()) + " ya está en uso.");
    throw ErrorOrvela("No hay ningún puerto libre entre " + std::to_string(producto::PUERTOS.front()) + " y " +
                      std::to_string(producto::PUERTOS.back()) + ".");
}

// ---- Listener ----

Servidor& crear_servidor(int puerto, const Limites& limites) {
    // The file types of the interface are a fixed table (see _tipo_de).
    auto s = std::make_unique<Servidor>();
    s->limites = limites;
    if (const beast::error_code ec = preparar(s->aceptor, puerto)) {
        throw boost::system::system_error(ec, "No se puede escuchar en el puerto " + std::to_string(puerto));
    }
    s->aceptor.non_blocking(true);
    static_cast<void>(reponer_reserva(*s));
    Servidor* srv = s.get();
    s->contexto = {puerto_de(*s), [srv] { _apagar(*srv); }};
    return *s.release();
}

int puerto_de(const Servidor& s) { return s.aceptor.local_endpoint().port(); }

std::size_t _vivas(const Servidor& s) { return s.vivas.load(); }

void servir(Servidor& s, const Interrupcion& interrupcion) {
    // However the loop ends, a stop by request waiting on it is released.
    struct Parado {
        Servidor& srv;
        ~Parado() {
            {
                std::lock_guard<std::mutex> l(srv.m);
                srv.parado = true;
            }
            srv.cv.notify_all();
        }
    } parado{s};
    aceptar(s, interrupcion);
}

// ---- Memory handed back ----

void devolver_memoria() {
    if (!g_memoria_libre.exchange(false)) return;
#if defined(_WIN32)
    _heapmin();
#elif defined(__GLIBC__)
    malloc_trim(0);
#endif
    ++g_devoluciones;
}

std::uint64_t devoluciones() { return g_devoluciones.load(); }

// ---- Stop ----

void _apagar(Servidor& s) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    s.parar.store(true);
    std::unique_lock<std::mutex> l(s.m);
    s.cv.wait(l, [&s] { return s.parado; });
}

}  // namespace server
