// Resource ids of the downloader: dialogs, their controls, the tray menu,
// the icon, the bitmaps and the embedded product configuration. The same
// control id means different controls in different dialogs, so control
// names carry their dialog's prefix.
#pragma once

// --- dialogs ---
#define IDD_MAIN_DIALOG          102  // main window (CDemo_TwDownloadDlg)
#define IDD_INFORMATION          173  // download information (CtwInformation)
#define IDD_SETTINGS             174  // settings (CtwSettings)
#define IDD_FILE_CHECK           175  // file check (CFileCheckDlg), never shown
#define IDD_DOWNLOAD_RESULT      218  // result (CDlgDownloadShow)
#define IDD_SAVE_PATH_CHECK      219  // save folder confirmation (CDlgSavePathCheck)

// --- menu and icon ---
#define IDR_TRAY_MENU            156
#define IDR_MAINFRAME            147  // window and tray icon

// --- bitmaps ---
#define IDB_BACKGROUND           150  // main window background, 655 x 455
#define IDB_WINDOW_SHAPE         208  // white parts are cut out of the main window
#define IDB_PICTURE              218  // banner picture, 506 x 197
#define IDB_PROGRESS_SKIN        242  // progress bar skin, 388 x 18, no pure black
#define IDB_MASK_LARGE           171  // mask of the 98 x 34 buttons (black = button)
#define IDB_MASK_LINK            227  // mask of the 83 x 30 web-site buttons
#define IDB_MASK_SMALL           241  // mask of the 30 x 30 title-bar buttons
#define IDB_MINIMISE_OVER        159
#define IDB_MINIMISE_NORMAL      160
#define IDB_CLOSE_OVER           162
#define IDB_CLOSE_NORMAL         163
#define IDB_START_OVER           164
#define IDB_START_NORMAL         165
#define IDB_BROWSE_OVER          204
#define IDB_BROWSE_NORMAL        205
#define IDB_MENU_NORMAL          209
#define IDB_MENU_OVER            211
#define IDB_START_DISABLED       213
#define IDB_BROWSE_DISABLED      214
#define IDB_WEBSITE_NORMAL       228
#define IDB_WEBSITE_OVER         230
#define IDB_SERVICE_OVER         246
#define IDB_ACTIVITY_OVER        247
#define IDB_ACTIVITY_NORMAL      248
#define IDB_BBS_NORMAL           249
#define IDB_BBS_OVER             250
#define IDB_SERVICE_NORMAL       251

// --- embedded product configuration: custom resource type "FILE" ---
#define IDR_PRODUCT_CONFIG       238

// --- tray menu commands ---
#define ID_MENU_EXIT             32777  // 退出
#define ID_MENU_SETTINGS         32785  // 设置
#define ID_MENU_DOWNLOAD_INFO    32786  // 下载信息
#define ID_MENU_FEEDBACK         32796  // 反馈建议

// --- main window (102) ---
#define IDC_MAIN_START           1002
#define IDC_MAIN_PROGRESS        1004
#define IDC_MAIN_STATUS          1006
#define IDC_MAIN_BROWSE          1009
#define IDC_MAIN_SAVE_LABEL      1011  // "保存路径:"
#define IDC_MAIN_PROGRESS_LABEL  1012  // "下载进度:"
#define IDC_MAIN_HIDE            1013
#define IDC_MAIN_CLOSE           1014  // hides as well
#define IDC_MAIN_SAVE_FOLDER     1016
#define IDC_MAIN_EDIT            1021  // hidden
#define IDC_MAIN_MENU            1023
#define IDC_MAIN_WEBSITE         1024
#define IDC_MAIN_BBS             1025
#define IDC_MAIN_ACTIVITY        1026
#define IDC_MAIN_SERVICE         1027
#define IDC_MAIN_HIDDEN_BUTTON   1053
#define IDC_MAIN_PICTURE         1054

// --- information (173) ---
#define IDC_INFO_LIST            1017
#define IDC_INFO_CAPTION         1038

// --- settings (174) ---
#define IDC_SET_DOWNLOAD_CHECK   1019
#define IDC_SET_DOWNLOAD_EDIT    1021
#define IDC_SET_DOWNLOAD_SPIN    1022
#define IDC_SET_RESTORE          1023
#define IDC_SET_APPLY            1024
#define IDC_SET_UPLOAD_CHECK     1025
#define IDC_SET_UPLOAD_EDIT      1026
#define IDC_SET_UPLOAD_SPIN      1027
#define IDC_SET_SHUTDOWN_CHECK   1028
#define IDC_SET_FEEDBACK_CHECK   1041

// --- file check (175) ---
#define IDC_CHECK_FILE           1032
#define IDC_CHECK_PROGRESS       1033
#define IDC_CHECK_STATE          1035
#define IDC_CHECK_RUN            1036

// --- result (218) ---
#define IDC_RESULT_EDIT          1021
#define IDC_RESULT_INSTALL       1024
#define IDC_RESULT_NOTE          1031

// --- save folder confirmation (219) ---
#define IDC_SAVE_EDIT            1008
#define IDC_SAVE_QUESTION        1012
#define IDC_SAVE_CAPTION         1031

#ifndef IDC_STATIC
#define IDC_STATIC               (-1)
#endif
