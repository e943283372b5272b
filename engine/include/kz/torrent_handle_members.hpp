// The program's own members of torrent_handle. This file is included inside
// the class body.

		// True while a finished torrent's files are still being released
		// (torrent::is_release_pending). False when the handle no longer
		// refers to a torrent. Blocks until the network thread has answered;
		// never call it on the network thread.
		bool torrent_flag_query() const;
