// The program's own members of peer_connection. This file is included inside
// the class body, at its end.

	public:

		// set: the handshake this side sends uses the private protocol
		// identifier. On receipt it is also set when the peer's identifier is
		// not the standard one. Never cleared during the connection's life.
		bool use_custom_protocol() const { return m_use_custom_protocol; }
		void set_use_custom_protocol(bool v) { m_use_custom_protocol = v; }

		// the connection exchanges compressed piece blocks
		bool compress_pieces() const { return m_compress_pieces; }
		void set_compress_pieces(bool v) { m_compress_pieces = v; }

		// true when the identifier kind of this connection matches the
		// torrent's use_custom_protocol flag
		bool identifier_kind_matches(torrent const& t) const;

	protected:

		// a compressed block of `wire_bytes` stood for `block_bytes` of
		// requested data: the bytes that never travelled are taken off the
		// outstanding count
		void account_compressed_block(int block_bytes, int wire_bytes);

	private:

		bool m_use_custom_protocol = false;
		bool m_compress_pieces = false;

	public:

		// adds the payload received since the connection was last counted to
		// the process-wide total of its source kind (kz/source_counters.hpp)
		void count_source_payload();

	private:

		// the connection's payload total when it was last counted
		std::int64_t m_source_payload_counted = 0;

		// what follows a failed outgoing connect, once the half-open slot
		// is released: a TCP failure is retried at once over uTP, a uTP
		// failure asks for NAT traversal (ut_holepunch and the introducer
		// hosts), later failures alternate the transport
		void on_program_connect_failed(error_code const& e
			, std::shared_ptr<torrent> const& t);
