// The program's own members of session_handle. This file is included inside
// the class body.

		// Sets the private protocol identifier that replaces "BitTorrent
		// protocol" in the handshakes of torrents added with
		// use_custom_protocol. At most 19 bytes of the text are used; a
		// shorter text is padded with zero bytes. A null text is ignored.
		// Set it once at start-up, before any torrent is added.
		void set_private_protocol_id(char const* id);

		// Registers an introducer host for UDP NAT traversal, given as a
		// numeric IPv4 or IPv6 address and a port. A text that is not a
		// numeric address, or a port outside 0 to 65535, throws system_error
		// (invalid_port for the port). The registration happens on
		// the network thread; an unspecified address, port 0 or a host
		// already registered is dropped there.
		void add_hole_server(std::string const& address, int port);
