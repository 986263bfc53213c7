// The socket service: the port probe, the listener on 127.0.0.1, one thread
// per accepted connection reading its requests one after another and handing
// each to the request layer (web/peticiones.hpp), the serve loop and its stop.
//
// This header shows no type of the HTTP and socket libraries; they stay in
// web/servicio.cpp. The service itself runs no statement: the request layer
// does, on the connection's thread, whose database connection is closed when
// the connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace server {

// The stop asked by an interrupt: set by a signal handler (on Windows, by the
// runtime on a thread of its own) and read by the serve loop. Lock-free, so
// both are safe.
using Interrupcion = std::atomic<bool>;
static_assert(Interrupcion::is_always_lock_free);

// The listener and the state of its serve loop.
struct Servidor;

// Inside a request, a connection whose header or body makes no progress for
// this long is closed (so is one that takes as long to accept a piece of the
// reply). Between requests a connection may stay idle without limit.
inline constexpr std::chrono::milliseconds ESPERA_SIN_AVANCE{30000};
// Most connections served at once; one more is answered 503 and closed.
inline constexpr std::size_t MAX_CONEXIONES = 2048;

// The bounds of one listener: the engine's are the constants above; a test
// that runs the service in its own process may lower them.
struct Limites {
    std::chrono::milliseconds espera = ESPERA_SIN_AVANCE;
    std::size_t conexiones = MAX_CONEXIONES;
};

// The port to listen on: ORVELA_PUERTO when set, else the first port of the
// range that the listener can take now. Each candidate is tried with a socket
// set up as the listener's (address reuse on POSIX, so that connections of an
// engine that ended a moment ago do not keep the port; exclusive use on
// Windows), bound and listening, then closed. Raises ErrorValor for an
// ORVELA_PUERTO that is not a port; ErrorOrvela "El puerto N ya está en uso."
// for a fixed port that is taken and "No hay ningún puerto libre entre 8810 y
// 8820." when no port of the range is free; the system's error when no socket
// can be made.
int puerto_libre();

// The listener bound to 127.0.0.1 and `puerto` and listening, with the
// bounds `limites`. Every request it takes carries its context
// (web/ruta.hpp): the port it is bound to, and its stop (`_apagar` on this
// listener) for the route `apagar`. Raises the system's error when the port
// cannot be bound.
Servidor& crear_servidor(int puerto, const Limites& limites = {});

// The port the listener is bound to (the system's choice for a port of 0).
// Raises nothing.
int puerto_de(const Servidor& s);

// Accepts connections, each served on a thread of its own, until `_apagar`
// asks this listener to stop or `interrupcion` is set; both are looked at least
// every 0.5 s. Threads still serving connections are not waited for. A
// connection for which no thread or no descriptor can be had is closed at
// once, and serving goes on; one past the bound of connections is answered
// 503 and closed. Raises only when the listener itself fails.
void servir(Servidor& s, const Interrupcion& interrupcion);

// The connections of `s` being served, each on its thread: a process that
// runs the listener and returns from main (a test) waits for them to end
// first, since they read static objects.
std::size_t _vivas(const Servidor& s);

// Hands the memory that the allocator keeps free back to the system when a
// request that handled much data (a large body, a whole file read) has ended
// since the last time, else does nothing. The engine runs it at its idle
// moments (web/reposo.hpp), not after each such request: so it keeps
// neither the size of its largest request for the rest of its life nor
// makes a request that follows another fault that memory in again.
void devolver_memoria();
// How many times memory was handed back.
std::uint64_t devoluciones();

// Stops the serve loop of `s` after 0.2 s and waits until it has stopped
// (run on a thread of its own by the route `apagar`, through the request's
// context).
void _apagar(Servidor& s);

}  // namespace server
