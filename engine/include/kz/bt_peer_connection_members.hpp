// The program's own members of bt_peer_connection. This file is included
// inside the class body, at its end.

	public:

		// the peer's handshake announced the marked framing of request,
		// cancel, reject and piece messages
		bool supports_piece_framing() const { return m_supports_piece_framing; }

	private:

		// the 19 identifier bytes this connection's handshake carries
		char const* handshake_protocol_id() const;

		// sets the program's reserved bits in the 8 reserved bytes of an
		// outgoing handshake
		void set_program_reserved_bits(char* reserved) const;

		// sends the CONNECT preamble in front of the handshake when the
		// process is set to do so
		void maybe_send_connect_preamble();

		// reading the peer's identifier: true when the 20 bytes are one of
		// the two accepted identifiers. Sets use_custom_protocol for the
		// private one.
		bool recognise_protocol_identifier(span<char const> id);

		// a CONNECT preamble at the start of the stream: returns true when
		// the reader must wait for more bytes; otherwise the receive buffer
		// holds the 20 bytes that follow the preamble
		bool skip_connect_preamble();

		// the peer's reserved bytes: the framing and compression bits
		void read_program_reserved_bits(char const* reserved);

		// compressed mode once the torrent is known: the torrent allows it
		// and the peer offers both compression and the framing
		void settle_compressed_mode();

		// framed writers
		void write_framed_request(message_type msg, counters::stats_counter_t counter
			, peer_request const& r);

		// header sizes and field offset of received packets
		int request_packet_size() const { return m_supports_piece_framing ? 14 : 13; }
		int field_offset() const { return m_supports_piece_framing ? 2 : 1; }
		int piece_header_size() const
		{ return m_supports_piece_framing ? (compress_pieces() ? 14 : 10) : 9; }

		// length prefix: drops a marker in front of it on a framing
		// connection. Returns true when a marker was dropped.
		bool skip_piece_marker(span<char const> buf, std::size_t bytes_transferred);

		// sends a piece, compressing the block when that makes it shorter.
		// In compressed mode the block is compressed on the compression
		// pool's threads, and the pieces go out in the order their blocks
		// were read.
		void write_program_piece(peer_request const& r, disk_buffer_holder buffer);

		// the header and payload of one piece into the send buffer; `block`
		// holds the compressed form of `length` bytes, or nothing
		void send_program_piece(peer_request const& r, disk_buffer_holder buffer
			, compressed_block_holder block, int length);

		// compressions are done: takes their results (on the network thread)
		void on_blocks_compressed();

		// frees the queued pieces when no compression reads from them
		void drop_outgoing_pieces();

		// sends the pieces at the front of the queue whose compression is done
		void send_ready_pieces();

		struct outgoing_piece
		{
			std::uint32_t seq;
			peer_request r;
			disk_buffer_holder buffer;
			compressed_block_holder block;
			int length = 0;
			bool ready = false;
		};
		// pieces read from disk that wait for their compression, or for the
		// compression of a piece before them
		std::deque<outgoing_piece> m_outgoing_pieces;
		std::uint32_t m_next_piece_seq = 0;

		// blocks handed to the compression pool and not yet taken back on
		// the network thread, and the reference that keeps the connection
		// alive while there are any (network thread only)
		int m_compressions_running = 0;
		std::shared_ptr<bt_peer_connection> m_compression_keepalive;

		// finished compressions, filled by the pool's threads; `called` is
		// set while a call to on_blocks_compressed is on its way
		struct compressed_result
		{
			std::uint32_t seq;
			compressed_block_holder block;
			int length;
		};
		slim_mutex m_compressed_mutex;
		std::vector<compressed_result> m_compressed;
		bool m_compressed_called = false;

		// a completed piece message in compressed mode: hands the block to
		// the engine, uncompressed
		void incoming_compressed_piece(peer_request const& p, span<char const> payload);

		bool m_supports_piece_framing = false;
		bool m_peer_offers_compression = false;
