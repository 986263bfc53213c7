// The program's error kinds. Every error that an operation raises derives
// from `ErrorOrvela`; the request layer tells the kinds apart to choose a
// reply, and knows no module's own error class: a module whose errors carry a
// message for the user derives them from `ErrorUsuario`.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

// The program's general error: the base of every error its operations raise.
class ErrorOrvela : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An error whose message is meant for the user as it stands: a short Spanish
// sentence ending in a full stop that says what is wrong. The request layer
// answers it 400 with that message and writes nothing to the log.
class ErrorUsuario : public ErrorOrvela {
public:
    using ErrorOrvela::ErrorOrvela;
};

// An invalid value, with a short Spanish message for the user.
class ErrorValor : public ErrorUsuario {
public:
    using ErrorUsuario::ErrorUsuario;
};

// A member or key that is absent where it is read without a default.
class ErrorFalta : public ErrorOrvela {
public:
    using ErrorOrvela::ErrorOrvela;
};

// An operation applied to a value of the wrong kind.
class ErrorTipo : public ErrorOrvela {
public:
    using ErrorOrvela::ErrorOrvela;
};

namespace errores {

// A readable account of the error in flight, for the log: its kind and its
// message, following nested errors.
std::string describir(const std::exception& e);

// The system's own text for the error code `codigo` (a Windows error code on
// Windows, an errno value elsewhere), as UTF-8 and without its line break and
// final full stop, so that it can close a sentence of the engine's own. On
// Windows it comes from FormatMessageW, in the user's language; the
// standard library's text would be in the ANSI code page. "error del sistema
// N" when the system has no text. Raises nothing.
std::string del_sistema(int codigo);

// The text of `ec` the same way: a system error through `del_sistema`, any
// other through its category. Raises nothing.
std::string texto(const std::error_code& ec);

}  // namespace errores
