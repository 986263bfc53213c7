// The program's error kinds. Every error that an operation raises derives
// from `ErrorOrvela`; the request layer tells the kinds apart to choose a
// reply, and knows no module's own error class: a module whose errors carry a
// message for the user derives them from `ErrorUsuario`.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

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

}  // namespace errores
