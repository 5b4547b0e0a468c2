#!/usr/bin/python3
"""Holds N connections to a loopback port, each sending one byte of a request a second, for S seconds,
while asking /health once a second on a fresh connection. Prints "health OK/TOTAL" at the end."""
import asyncio
import sys

HOST = '127.0.0.1'


async def trickle(port, stop):
    try:
        _, writer = await asyncio.open_connection(HOST, port)
    except OSError:
        return
    request = b'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n'
    i = 0
    try:
        while not stop.is_set():
            writer.write(request[i % len(request):i % len(request) + 1])
            await writer.drain()
            i += 1
            await asyncio.sleep(1)
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def health(port):
    try:
        reader, writer = await asyncio.wait_for(asyncio.open_connection(HOST, port), 2)
        writer.write(b'GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n')
        await writer.drain()
        head = await asyncio.wait_for(reader.readline(), 2)
        writer.close()
        return head.startswith(b'HTTP/1.1 200')
    except (asyncio.TimeoutError, OSError):
        return False


async def main(port, count, seconds):
    stop = asyncio.Event()
    flood = [asyncio.create_task(trickle(port, stop)) for _ in range(count)]
    ok = 0
    for _ in range(seconds):
        await asyncio.sleep(1)
        ok += await health(port)
    stop.set()
    await asyncio.gather(*flood, return_exceptions=True)
    print(f'health {ok}/{seconds}')


asyncio.run(main(int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])))
