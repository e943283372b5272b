// The program's own fields of add_torrent_params. This file is included
// inside the struct's body, after the engine's own fields.

		// handshakes of the torrent use the private protocol identifier
		bool use_custom_protocol = false;

		// the torrent's connections may exchange compressed piece blocks
		bool compress_pieces = false;

		// when not empty, the name given to the torrent's root folder once
		// its metadata is known (UTF-8)
		std::string custom_name;

		// the torrent's own status (resume) file, which the engine writes
		std::wstring status_file_path;

		// one value per piece, supplied by the caller
		std::vector<int> piece_states;

		// indices of files that the caller reports complete
		std::vector<int> complete_files;
