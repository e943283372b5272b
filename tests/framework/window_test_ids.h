/*
 * Distinct integer ids for dialogs, controls and a menu item, as macros resource scripts can
 * share.
 */
#pragma once
#define IDD_ROUTING     9000
#define IDD_NO_BUTTONS  9010
#define IDD_MISSING     9099
#define IDC_GO          9001
#define IDC_DRAWN       9002
#define IDC_BOUND_EDIT  9003
#define IDC_PLAIN_EDIT  9004
#define IDC_NUMBER      9005
#define IDC_LABEL       9006
#define ID_MENU_ITEM    9100
