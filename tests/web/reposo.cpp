// The idle moments: after work, once the wait has passed with no request in
// progress, the idle tasks run once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "apoyo/motor.hpp"
#include "web/reposo.hpp"

using namespace std::chrono_literals;

TEST(Reposo, LasTareasCorrenUnaVezTrasElTrabajoSinPeticionesEnCurso) {
    reposo::Vigia v(50ms);
    std::atomic<int> veces{0};
    std::atomic<int> fallidas{0};
    // A task that fails does not keep the next from running.
    v.al_reposar([&] {
        ++fallidas;
        throw std::runtime_error("falla");
    });
    v.al_reposar([&] { ++veces; });
    v.vigilar();
    v.vigilar();  // once only

    // Without work there is no idle moment.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(veces, 0);

    v.trabajo();
    EXPECT_TRUE(apoyo::esperar([&] { return veces == 1; }));
    EXPECT_EQ(fallidas, 1);
    // Once per moment: nothing more until new work.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(veces, 1);

    {
        // A request in progress holds the moment back, however long it takes.
        const reposo::EnCurso peticion(v);
        v.trabajo();
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(veces, 1);
    }
    EXPECT_TRUE(apoyo::esperar([&] { return veces == 2; }));

    // New work puts the moment off: it comes the wait after the last work.
    v.trabajo();
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(10ms);
        v.trabajo();
    }
    EXPECT_TRUE(apoyo::esperar([&] { return veces == 3; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(veces, 3);
}

TEST(Reposo, ElVigiaSeDetieneAunqueHayaTrabajoPendiente) {
    std::atomic<int> veces{0};
    {
        reposo::Vigia v(std::chrono::hours(1));
        v.al_reposar([&] { ++veces; });
        v.vigilar();
        v.trabajo();
    }
    EXPECT_EQ(veces, 0);
}
