/*
 * Sets out the numeric ids of two dialogs, their child controls and a set of test bitmaps, kept
 * apart by range: 95xx for the dialogs and the button of the second, 96xx for the controls of the
 * first, 97xx for the bitmaps.
 */
#pragma once
// dialogs
#define IDD_SKIN_CONTROLS   9500
#define IDD_SKIN_DIALOG     9550
// controls of IDD_SKIN_CONTROLS
#define IDC_PUSH            9601
#define IDC_CHECK           9602
#define IDC_RADIO_A         9603
#define IDC_RADIO_B         9604
#define IDC_RADIO_C         9605
#define IDC_RADIO_HIDDEN    9606
#define IDC_AFTER_GROUP     9607
#define IDC_MASKED          9608
#define IDC_BAR             9610
#define IDC_BAR_VERTICAL    9611
#define IDC_BAR_PLAIN       9612
#define IDC_SKIN_EDIT       9620
#define IDC_PLAIN_EDIT      9621
// controls of IDD_SKIN_DIALOG
#define IDC_DIALOG_BUTTON   9551
// flat test skins
#define IDB_T_NORMAL        9701
#define IDB_T_DOWN          9702
#define IDB_T_OVER          9703
#define IDB_T_DISABLED      9704
#define IDB_T_FOCUS         9705
#define IDB_T_MASK_HALF     9706
#define IDB_T_MASK_80X24    9707
#define IDB_T_MASK_EDGE     9708
#define IDB_T_PROGRESS      9709
