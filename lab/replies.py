"""What a scripted peer sends back about the tool's probes: the replies of
the hostile table, the demo and the benchmark, by probe number."""

from netlab import TARGET as T

ME = "2001:db8:1::1"       # the client
R1 = "2001:db8:1::2"       # the peer, as a router next to the client
R2 = "2001:db8:e::7"       # a router further on
OTHER = "2001:db8:e::99"


def reply(probe, type, code=0, field=0, source=R1, **more):
    return dict(probe=probe, type=type, code=code, field=field, source=source, **more)


def ptb(probe, mtu, **more):
    return reply(probe, 2, 0, mtu, **more)


def reached(probe, source=T, **more):
    return reply(probe, 1, 4, source=source, **more)


def port_bytes(offset):
    return {str(offset): 0xEE, str(offset + 1): 0xEE}
