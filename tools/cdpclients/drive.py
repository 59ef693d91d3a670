# Connects Python's websockets client to a browser's DevTools WebSocket,
# sends several commands at once and prints one JSON line with the answers'
# ids in arrival order, the product and the number of page targets.
#
#   python3 drive.py <browser WebSocket URL>
import asyncio
import json
import sys

import websockets


async def main(url):
    async with websockets.connect(url, compression=None, max_size=None) as ws:
        commands = [
            {"id": 1, "method": "Browser.getVersion"},
            {"id": 2, "method": "Target.getTargets"},
            {"id": 3, "method": "Target.createTarget", "params": {"url": "about:blank"}},
        ]
        for command in commands:
            await ws.send(json.dumps(command))
        answers = {}
        order = []
        while len(answers) < len(commands):
            message = json.loads(await ws.recv())
            if "id" in message:
                answers[message["id"]] = message
                order.append(message["id"])
        await ws.send(json.dumps({"id": 4, "method": "Target.closeTarget",
                                  "params": {"targetId": answers[3]["result"]["targetId"]}}))
        while True:
            message = json.loads(await ws.recv())
            if message.get("id") == 4:
                break
        pages = [t for t in answers[2]["result"]["targetInfos"] if t["type"] == "page"]
        print(json.dumps({"order": order, "product": answers[1]["result"]["product"], "pages": len(pages)}))


asyncio.run(main(sys.argv[1]))
