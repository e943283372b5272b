// The program's own members of web_peer_connection. This file is included
// inside the class body, at its end.

	public:

		// the web-seed entry this connection was made from; null once a
		// redirect has replaced it
		web_seed_t const* web_seed() const { return m_web; }

	private:

		// the retry count of this connection's web-seed entry when the
		// connection was made; it decides the form of every file name that
		// the connection asks for
		int m_retry_count = 0;

		// a failed reply has already set when the entry is tried next
		bool m_retry_decided = false;

		// the entry's count, the whole-piece preference and, for a
		// single-file torrent, the completed request target
		void init_web_seed_rules(torrent const& t, web_seed_t const& web);

		// the request target of one file of a multi-file torrent, after
		// m_url when going through a proxy
		std::string file_request_target(file_storage const& fs
			, file_index_t index, bool using_proxy) const;

		// after a reply whose status is not accepted: the wait and the count
		// of the entry's next attempt
		void retry_after_failed_reply(torrent& t);

		// a redirect of a multi-file request: cuts the location before the
		// name of `file` in the form this connection asks for it; false when
		// the location does not hold that name
		bool cut_at_file_name(torrent const& t, file_index_t file
			, std::string& location) const;

		// a redirect: a new entry for `url` takes the place of this
		// connection's entry
		void replace_web_seed(torrent& t, std::string const& url, bool no_local_ips);
