# LAN discovery: the reader of datagrams from anyone on the network.
mirvado_fuzz(discovery_fuzz SOURCES discovery_fuzz.cpp LINKS mirvado_discovery)
