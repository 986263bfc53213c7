// Link opening: which targets are opened, and how the opener is started.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "apoyo/apoyo.hpp"
#include "web/sistema.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Enlaces, SoloWebYCorreo) {
    const std::pair<Json, std::optional<std::string>> casos[] = {
        {"https://ejemplo.es/a?b=1", "https://ejemplo.es/a?b=1"},
        {"HTTP://EJEMPLO.ES/", "HTTP://EJEMPLO.ES/"},
        {"MailTo:ana@ejemplo.es", "MailTo:ana@ejemplo.es"},
        {"http://127.0.0.1:8810/", "http://127.0.0.1:8810/"},
        {" https://ejemplo.es", std::nullopt},
        {"C:\\Windows\\notepad.exe", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https:/ejemplo.es", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {42, std::nullopt},
        {false, std::nullopt},
        {Json::array({"https://x"}), std::nullopt},
    };
    for (const auto& [url, esperado] : casos) EXPECT_EQ(sistema::_enlace(url), esperado) << valores::escribir(url);
}

TEST(Enlaces, ElAbridorRecibeElEnlaceComoUnSoloArgumento) {
    const std::string carpeta = apoyo::nueva_carpeta("bin");
    const std::string marca = carpeta + "/abierto.txt";
    // Records its arguments and the descriptors it was given.
    apoyo::escribir(carpeta + "/xdg-open", "#!/bin/sh\n{ printf '%s\\n' \"$#\" \"$@\"; ls /proc/$$/fd | sort -n | tr '\\n' ' '; } > '" +
                                               marca + ".tmp'\nmv '" + marca + ".tmp' '" + marca + "'\n");
    fs::permissions(carpeta + "/xdg-open", fs::perms::owner_all);
    const char* antes = std::getenv("PATH");
    const std::string path_antes = antes != nullptr ? antes : "";
    apoyo::poner_entorno("PATH", (carpeta + ":" + path_antes).c_str());
    apoyo::poner_entorno("WAYLAND_DISPLAY", nullptr);
    apoyo::poner_entorno("DISPLAY", ":99");

    // A descriptor that would be inherited without the opener's clean-up.
    const int heredable = ::dup2(::open("/dev/null", O_RDONLY), 57);
    const std::string enlace = "HTTPS://ejemplo.es/a b;$(touch " + carpeta + "/inyectado)&c='d'";
    const auto empieza = std::chrono::steady_clock::now();
    sistema::abrir_url(enlace);
    EXPECT_LT(std::chrono::steady_clock::now() - empieza, 2s);  // it does not wait for the program
    for (int i = 0; i < 500 && !fs::exists(marca); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(marca));
    const std::string visto = apoyo::leer(marca);
    EXPECT_TRUE(visto.starts_with("1\n" + enlace + "\n")) << visto;
    EXPECT_FALSE(fs::exists(carpeta + "/inyectado"));
    // None of the caller's descriptors reach the program.
    const std::string fds = " " + visto.substr(visto.rfind('\n') + 1);
    EXPECT_EQ(fds.find(" 57 "), std::string::npos) << fds;
    EXPECT_NE(fds.find(" 0 1 2 "), std::string::npos) << fds;
    ::close(heredable);

    // Ignored targets and a session without a display start nothing.
    fs::remove(marca);
    sistema::abrir_url("file:///etc/passwd");
    apoyo::poner_entorno("DISPLAY", nullptr);
    sistema::abrir_url("https://ejemplo.es/");
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(fs::exists(marca));
    apoyo::poner_entorno("PATH", path_antes.c_str());
}
