class Service:
    def run(self, x=default()):
        def inner(y):
            return self.helper.compute(y)
        inner(x)
        return [inner(i) for i in range(3)]

    async def fetch(self):
        await self.client.get("url")(1)(2)
