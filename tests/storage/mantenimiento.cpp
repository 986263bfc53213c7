// The maintenance gate against the database operations of other threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "apoyo/apoyo.hpp"
#include "apoyo/hilos.hpp"
#include "storage/db.hpp"

using namespace std::chrono_literals;

using Compuerta = BaseLimpia;

TEST_F(Compuerta, ElMantenimientoEsperaYDetieneALosDemas) {
    // Creates the schema before the other threads start, so that none of them has to.
    db::conexion();
    std::atomic<int> fase{0};
    std::atomic<bool> mantenimiento_dentro{false};
    std::atomic<bool> escritor_durante{false};

    // A transaction is running: maintenance must wait for its end.
    apoyo::Hilo escritor([&] {
        // The phase changes inside the transaction, so maintenance is not started until the
        // transaction is under way. The sleep then leaves it time to enter wrongly and be noticed.
        db::transaccion([&](db::Conexion& c) {
            c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('antes')");
            fase = 1;
            std::this_thread::sleep_for(200ms);
            if (mantenimiento_dentro) escritor_durante = true;
        });
        db::cerrar_hilo();
    });
    while (fase < 1) std::this_thread::yield();

    std::atomic<bool> lector_hecho{false};
    apoyo::Hilo mantenimiento([&] {
        db::Mantenimiento m;
        mantenimiento_dentro = true;
        // The holder's own database work passes freely.
        EXPECT_EQ(apoyo::contar("etiquetas"), 1);
        std::this_thread::sleep_for(200ms);
        EXPECT_FALSE(lector_hecho.load());
        // Cleared while m still holds the gate. The reader may run as soon as m is destroyed and
        // expects to find this flag false, so clearing it later would be a race.
        mantenimiento_dentro = false;
        db::cerrar_hilo();
    });
    while (!mantenimiento_dentro) std::this_thread::yield();
    apoyo::Hilo lector([&] {
        db::filas("SELECT * FROM etiquetas");
        EXPECT_FALSE(mantenimiento_dentro.load());
        lector_hecho = true;
        db::cerrar_hilo();
    });
    escritor.unir();
    mantenimiento.unir();
    lector.unir();
    EXPECT_FALSE(escritor_durante);
    EXPECT_TRUE(lector_hecho);
}

TEST_F(Compuerta, ReentranteDentroDeUnaTransaccion) {
    // Operations inside a transaction do not take the gate again, so a
    // waiting maintenance cannot deadlock them.
    std::atomic<bool> esperando{false};
    // Declared outside the transaction because it has to be joined after it: maintenance waits for
    // the transaction to end, and joining inside would block both for good.
    apoyo::Hilo mantenimiento;
    db::transaccion([&](db::Conexion&) {
        mantenimiento = apoyo::Hilo([&] {
            esperando = true;
            db::Mantenimiento m;
        });
        while (!esperando) std::this_thread::yield();
        // The flag is set just before the gate is requested, so this pause gives the other thread
        // time to be really waiting when the inserts run.
        std::this_thread::sleep_for(50ms);
        for (int i = 0; i < 5; ++i) db::ejecutar("INSERT INTO etiquetas(nombre) VALUES(?)", {Json(i)});
    });
    mantenimiento.unir();
    EXPECT_EQ(apoyo::contar("etiquetas"), 5);
    // A thread asking for maintenance inside its own transaction would be waiting for itself, so
    // it gets a logic_error at once.
    EXPECT_THROW(db::transaccion([](db::Conexion&) { db::Mantenimiento m; }), std::logic_error);
}

TEST_F(Compuerta, ConPlazoNoEsperaMasYLosDemasSiguen) {
    db::conexion();
    std::promise<void> dentro;
    std::promise<void> suelta;
    // A long operation holds the gate shared.
    apoyo::Hilo largo([&] {
        db::transaccion([&](db::Conexion& c) {
            c.ejecutar("INSERT INTO etiquetas(nombre) VALUES('larga')");
            dentro.set_value();
            suelta.get_future().wait();
        });
        db::cerrar_hilo();
    });
    dentro.get_future().wait();
    std::atomic<bool> tomado{true};
    apoyo::Hilo parada([&] {
        const db::Mantenimiento m(100ms);
        tomado = m.tomado();
        // Not taken: this thread's database work goes through the gate as any other.
        EXPECT_EQ(apoyo::contar("etiquetas"), 0);
        db::cerrar_hilo();
    });
    parada.unir();
    EXPECT_FALSE(tomado);
    // A maintenance that gave up holds nobody back.
    EXPECT_EQ(apoyo::contar("etiquetas"), 0);
    suelta.set_value();
    largo.unir();
    {
        const db::Mantenimiento m(1000ms);
        EXPECT_TRUE(m.tomado());
        EXPECT_EQ(apoyo::contar("etiquetas"), 1);
    }
    EXPECT_EQ(apoyo::contar("etiquetas"), 1);
}
