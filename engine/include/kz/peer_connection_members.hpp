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

		// The rate the request queue is sized by: the rate of the blocks
		// this connection delivers to the torrent. The payload rate counts
		// the bytes on the wire, which for compressed blocks is a small part
		// of the blocks that arrive; a queue sized by it starves the
		// connection down to its minimum.
		int queue_sizing_rate() const;

	protected:

		// a compressed block of `wire_bytes` stood for `block_bytes` of
		// requested data: the bytes that never travelled are taken off the
		// outstanding count
		void account_compressed_block(int block_bytes, int wire_bytes);

		// in compressed mode, the whole blocks received and sent, counted
		// with their uncompressed length
		void count_block_delivered(int block_bytes) { m_blocks_delivered.add(block_bytes); }
		void count_block_sent(int block_bytes) { m_blocks_sent.add(block_bytes); }

	private:

		// what the engine's once-a-second sizing reads: block bytes of the
		// second that ends (downloaded and uploaded), and their tick
		int delivered_last_second() const;
		int sent_last_second() const;
		void tick_block_rates(int tick_interval_ms);

		// peer messages go out at once rather than after Nagle's delay; the
		// engine still hands each message to the socket in one piece
		void send_without_delay();

		bool m_use_custom_protocol = false;
		bool m_compress_pieces = false;
		stat_channel m_blocks_delivered;
		stat_channel m_blocks_sent;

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
