// The program's own members of torrent. This file is included inside the
// class body, at its end.

	public:

		// handshakes of this torrent's connections use the private protocol
		// identifier
		bool use_custom_protocol() const { return m_use_custom_protocol; }

		// this torrent's connections may exchange compressed piece blocks
		bool compress_pieces() const { return m_compress_pieces; }

		std::string const& custom_name() const { return m_custom_name; }
		std::wstring const& status_file_path() const { return m_status_file_path; }
		std::vector<int> const& caller_piece_states() const { return m_piece_states; }
		std::vector<int> const& caller_complete_files() const { return m_complete_files; }

		// true when a resume save is due by the resume_save_interval or
		// resume_save_pieces settings
		bool resume_save_due() const;

	private:

		void init_program_fields(add_torrent_params const& p);

		// a piece passed: counts it and saves resume data when due
		void count_passed_piece();

		// a resume save went ahead
		void note_resume_save();

		// torrent::init, before the check of resume data: marks the blocks of
		// the caller's complete files, forgets the list and hands the piece
		// states on to the check
		void prepare_caller_states();

		// marks the whole blocks that each complete file contributes to its
		// first and last pieces as finished in the piece picker
		void apply_complete_files(std::vector<int>& complete_files
			, std::vector<int>& piece_states);

		// marks the whole blocks of a byte range as finished, unless the
		// state of the range's first piece is 0 (had) or missing
		void mark_range_finished(peer_request const& r
			, std::vector<int>& piece_states);

		// the check of resume data succeeded and piece states were given:
		// the pieces whose state is 0 are had in the picker
		void apply_caller_piece_states();

		bool m_use_custom_protocol = false;
		bool m_compress_pieces = false;
		std::string m_custom_name;
		std::wstring m_status_file_path;
		std::vector<int> m_piece_states;
		std::vector<int> m_complete_files;

		// seconds since 1970 of the last resume save, and the pieces passed
		// since then
		std::int64_t m_last_resume_save = 0;
		int m_pieces_since_save = 0;

	public:

		// true from the moment the torrent finished until the release of its
		// files (or any later cache flush) has completed
		bool is_release_pending() const { return m_release_pending; }

		// the program's resume record of this torrent
		void write_program_resume_data(entry& rd) const;

	private:

		bool m_release_pending = false;

		// the answer to a stopped announce, or its failure, came after the
		// torrent had started announcing again: that torrent's next announce
		// is due at once, not an interval later
		void announce_again_after_stop(tracker_request const& r
			, aux::announce_infohash& a);

		// a torrent without storage cannot save: posts the failure alert
		bool save_refused_without_storage();

		// builds the resume record and writes it to the status file, when
		// the torrent has one
		void write_status_file_now() const;
