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

		private:

			udp_hole_introducer m_introducer{*this};
