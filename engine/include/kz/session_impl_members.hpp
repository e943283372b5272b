// The program's own members of session_impl. This file is included inside
// the class body, at its end; kz/hole_introducer.hpp is included at the top
// of the session's header.

		public:

			// registers an introducer host; the first accepted one starts
			// the keep-alive. Returns whether the host was registered.
			bool add_hole_server(udp::endpoint const& ep);

			udp_hole_introducer& hole_introducer() { return m_introducer; }

			// sends one datagram from the UDP socket of the listen socket
			// that reaches `ep`
			void send_hole_datagram(udp::endpoint const& ep, span<char const> p
				, error_code& ec);

			// the introducer's step of the UDP dispatch: true when the
			// datagram was an introduction and has been taken
			bool offer_hole_datagram(udp::endpoint const& from, span<char const> buf);

			// the most incoming uTP connections that may wait at once for
			// anything from their remote end beyond its SYN: from one
			// address, and in all (never more than half the connection limit)
			static constexpr int half_open_utp_per_address = 16;
			static constexpr int half_open_utp_total = 64;

			// takes a new incoming uTP connection into the half-open ones,
			// first dropping the oldest of its address, or the oldest of
			// all, when that bound is full
			void admit_half_open_utp(std::shared_ptr<peer_connection> const& c);

		private:

			udp_hole_introducer m_introducer{*this};

			// incoming uTP connections that may still be half-open, oldest
			// first; an entry that heard from its remote end, or is gone,
			// is removed at the next admission
			std::vector<std::weak_ptr<peer_connection>> m_half_open_utp;
