// The program's own members of session_handle. This file is included inside
// the class body.

		// Sets the private protocol identifier that replaces "BitTorrent
		// protocol" in the handshakes of torrents added with
		// use_custom_protocol. At most 19 bytes of the text are used; a
		// shorter text is padded with zero bytes. A null text is ignored.
		// Set it once at start-up, before any torrent is added.
		void set_private_protocol_id(char const* id);
