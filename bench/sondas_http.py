#!/usr/bin/env python3
"""Probes an engine binary over HTTP where the request layer alone cannot show
the figure: the peak resident size while several clients send the largest
bodies at once, the threads that stalled connections hold, the resident
size before and after a large import, and repeated analyses of one file with
the resident size sampled after the last.

    python3 bench/sondas_http.py [engine binary] [clients at once, default 8]
    python3 bench/sondas_http.py --analisis BINARY [BINARY ...]

The second form runs only the repeated analyses, with the engines given
started side by side and asked in turns (an engine before a change and one
after it, for instance).

Each probe starts the engine on a data folder of its own and reads its figures
from /proc/<pid>/status (VmHWM, VmRSS, Threads), so it runs on Linux only.
The stalled-connection probe waits 35 s.
"""
import http.client
import json
import os
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

LIMITE_CUERPO = 16 * 1024 * 1024


def arrancar(binario):
    datos = tempfile.mkdtemp(prefix="orvela-conexiones-")
    entorno = dict(os.environ, ORVELA_DATOS=datos, ORVELA_PUERTO="0", ORVELA_SIN_NAVEGADOR="1", ORVELA_LANZADOR="1")
    motor = subprocess.Popen([binario], env=entorno, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    puerto = re.search(r"127\.0\.0\.1:(\d+)", motor.stdout.readline())
    if puerto is None:
        motor.kill()
        raise SystemExit("El motor no dio su puerto.")
    threading.Thread(target=motor.stdout.read, daemon=True).start()
    return motor, int(puerto.group(1)), datos


def parar(motor, datos):
    motor.terminate()
    motor.wait()
    shutil.rmtree(datos, ignore_errors=True)


def estado(pid):
    valores = {}
    with open(f"/proc/{pid}/status") as f:
        for linea in f:
            nombre, _, valor = linea.partition(":")
            if nombre in ("VmHWM", "VmRSS", "Threads"):
                valores[nombre] = int(valor.split()[0])
    return valores


def post(puerto, ruta, cuerpo):
    conexion = http.client.HTTPConnection("127.0.0.1", puerto, timeout=300)
    try:
        conexion.request("POST", "/api/" + ruta, body=cuerpo, headers={"X-Orvela": "1"})
        respuesta = conexion.getresponse()
        return respuesta.status, respuesta.read()
    finally:
        conexion.close()


def lista(cabeza, elemento, cola):
    """cabeza, then as many copies of elemento as fit in the body bound, then cola."""
    n = (LIMITE_CUERPO - len(cabeza) - len(cola) + 1) // (len(elemento) + 1)
    return (cabeza + ",".join([elemento] * n) + cola).encode()


CUERPOS = [
    ("filtros/contar", lista('{"filtro":{"y":[', "{}", "]}}")),
    ("clientes/contar_seleccion", lista('{"ids":[', '""', "]}")),
    ("clientes/contar_seleccion", lista('{"ids":[', "1", "]}")),
]


def cuerpos_a_la_vez(binario, clientes):
    for ruta, cuerpo in CUERPOS:
        motor, puerto, datos = arrancar(binario)
        estados = []
        hilos = [threading.Thread(target=lambda: estados.append(post(puerto, ruta, cuerpo)[0])) for _ in range(clientes)]
        inicio = time.monotonic()
        for h in hilos:
            h.start()
        for h in hilos:
            h.join()
        pico = estado(motor.pid)["VmHWM"] / 1024
        print(f"{clientes} x {ruta} ({cuerpo[:16].decode()}...): pico {pico:.0f} MB, "
              f"{time.monotonic() - inicio:.1f} s, estados {sorted(set(estados))}")
        parar(motor, datos)


def responde(conexion):
    conexion.sendall(b"GET /api/estado HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    conexion.settimeout(5)
    try:
        datos = conexion.recv(4096)
    except (socket.timeout, ConnectionError):
        return "sin respuesta"
    return datos.split(b"\r\n")[0].decode() if datos else "cerrada"


def conexiones_paradas(binario):
    motor, puerto, datos = arrancar(binario)
    inactiva = socket.create_connection(("127.0.0.1", puerto))
    print("conexión inactiva, primera petición:", responde(inactiva))
    paradas = []
    for _ in range(1000):
        s = socket.create_connection(("127.0.0.1", puerto))
        s.sendall(b"POST /api/clientes/listar HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Or")
        paradas.append(s)
    time.sleep(1)
    print("hilos con 1000 cabeceras a medias:", estado(motor.pid)["Threads"])
    time.sleep(34)
    print("hilos 35 s después:", estado(motor.pid)["Threads"])
    print("conexión inactiva, segunda petición:", responde(inactiva))
    for s in paradas:
        s.close()
    time.sleep(1)
    # The idle connection counts: 2047 more fill the bound, one more is past it.
    abiertas = [socket.create_connection(("127.0.0.1", puerto)) for _ in range(2047)]
    for s in abiertas:
        s.sendall(b"GET /api/estado HTTP/1.1\r\nHo")
    time.sleep(1)
    print("la conexión siguiente a 2048 abiertas:", responde(socket.create_connection(("127.0.0.1", puerto))))
    for s in abiertas:
        s.close()
    inactiva.close()
    parar(motor, datos)


def memoria_tras_importar(binario, filas=1_000_000):
    motor, puerto, datos = arrancar(binario)
    fichero = os.path.join(datos, "clientes.csv")
    with open(fichero, "w") as f:
        f.write("nombre;movil\n")
        f.writelines(f"Cliente {i};6{i:08d}\n" for i in range(filas))
    _, vista = post(puerto, "importar/vista_previa", json.dumps({"ruta": fichero}))
    mapeo = json.loads(vista)["mapeo"]
    antes = estado(motor.pid)["VmRSS"] / 1024
    inicio = time.monotonic()
    codigo, _ = post(puerto, "importar/aplicar", json.dumps({"ruta": fichero, "mapeo": mapeo}))
    tiempo = time.monotonic() - inicio
    justo = estado(motor.pid)
    time.sleep(5)
    luego = estado(motor.pid)["VmRSS"] / 1024
    print(f"importar {filas} filas ({codigo}, {tiempo:.1f} s): residente antes {antes:.0f} MB, "
          f"justo después {justo['VmRSS'] / 1024:.0f} MB, 5 s después {luego:.0f} MB, pico {justo['VmHWM'] / 1024:.0f} MB")
    parar(motor, datos)


def analisis_repetidos(binarios, filas=1_000_000, veces=7, margen_mb=50):
    """The engines analyse the same CSV of `filas` customers `veces` times each,
    in turns, so that each gets its requests one right after another; then the
    resident size of each is sampled every 0.25 s for 10 s after its last
    analysis, against its size when idle before the first request."""
    motores = [arrancar(b) for b in binarios]
    fichero = os.path.join(motores[0][2], "analisis.csv")
    with open(fichero, "w") as f:
        f.write("nombre;apellidos;movil;poblacion;cp\n")
        f.writelines(f"Cliente {i};Apellido {i % 97};6{i:08d};Población {i % 13};{10000 + i % 40000}\n"
                     for i in range(filas))
    cuerpo = json.dumps({"ruta": fichero, "mapeo": ["nombre", "apellidos", "movil", "poblacion", "cp"]})
    reposo = [estado(m.pid)["VmRSS"] / 1024 for m, _, _ in motores]
    tiempos = [[] for _ in motores]
    final = [0.0] * len(motores)
    for _ in range(veces):
        for k, (motor, puerto, _) in enumerate(motores):
            inicio = time.monotonic()
            codigo, respuesta = post(puerto, "importar/analizar", cuerpo)
            final[k] = time.monotonic()
            tiempos[k].append(final[k] - inicio)
            if codigo != 200 or json.loads(respuesta)["leidas"] != filas:
                raise SystemExit(f"{binarios[k]}: análisis inesperado ({codigo})")
    muestras = [[] for _ in motores]
    hasta = time.monotonic() + 10
    while time.monotonic() < hasta:
        for k, (motor, _, _) in enumerate(motores):
            muestras[k].append((time.monotonic() - final[k], estado(motor.pid)["VmRSS"] / 1024))
        time.sleep(0.25)
    for k, (motor, _, datos) in enumerate(motores):
        repetidos = sorted(tiempos[k][1:])
        mediana = repetidos[len(repetidos) // 2]
        cerca = next((t for t, mb in muestras[k] if mb <= reposo[k] + margen_mb), None)
        print(f"{binarios[k]}: {filas} filas, análisis {tiempos[k][0] * 1000:.0f} ms el primero, mediana de los "
              f"{len(repetidos)} siguientes {mediana * 1000:.0f} ms; residente en reposo {reposo[k]:.0f} MB, "
              f"tras el último {muestras[k][0][1]:.0f} MB, a {margen_mb} MB del reposo "
              + (f"{cerca:.1f} s después" if cerca is not None else "no en 10 s")
              + f", {muestras[k][-1][1]:.0f} MB a los {muestras[k][-1][0]:.0f} s"
              + f", pico {estado(motor.pid)['VmHWM'] / 1024:.0f} MB")
    if len(motores) > 1:
        base = sorted(tiempos[0][1:])[len(tiempos[0][1:]) // 2]
        for k in range(1, len(motores)):
            otro = sorted(tiempos[k][1:])[len(tiempos[k][1:]) // 2]
            print(f"razón de las medianas {binarios[k]} / {binarios[0]}: {otro / base:.3f}")
    for motor, _, datos in motores:
        parar(motor, datos)


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--analisis":
        analisis_repetidos(sys.argv[2:])
        sys.exit(0)
    # More than 2048 descriptors, for this script and for the engine it starts.
    blando, duro = resource.getrlimit(resource.RLIMIT_NOFILE)
    if blando != resource.RLIM_INFINITY and blando < 4096:
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096 if duro == resource.RLIM_INFINITY else min(4096, duro), duro))
    binario = sys.argv[1] if len(sys.argv) > 1 else "build/orvela"
    cuerpos_a_la_vez(binario, int(sys.argv[2]) if len(sys.argv) > 2 else 8)
    conexiones_paradas(binario)
    memoria_tras_importar(binario)
    analisis_repetidos([binario])
