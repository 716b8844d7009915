// Identifiers of the windowed program's resources. Plain macros, because the resource
// compiler reads this file too.
#pragma once

#define kMenuMain 101
#define kDlgAbout 102
#define kBmpAbout 103
#define kIconProgram 104
#define kDlgSettings 105
#define kDlgChooseDevice 1019
#define kDlgMainPanel 1029
#define kIconActive 1031
#define kIconReady 1034
#define kIconIdle 1035

// Menu commands (menu bar and tray menu).
#define kCmdStart 40001
#define kCmdStop 40002
#define kCmdSettings 40003
#define kCmdAbout 40004
#define kCmdExit 40005
#define kCmdShowHide 40014
#define kCmdStartAutomatically 40015

// About.
#define kCtlAboutPicture 1001
#define kCtlAboutText 1002
#define kCtlAboutFooter 1016
#define kCtlAboutUpdate 1030

// Settings.
#define kCtlAdbPath 1003
#define kCtlListenPort 1005
#define kCtlDeviceName 1006
#define kCtlHtcSupport 1007
#define kCtlDefaultPort 1008
#define kCtlDefaults 1011
#define kCtlAdbPersists 1013
#define kCtlAdbKeepAlive 1014
#define kCtlAutostart 1015
#define kCtlChooseDevice 1017

// Choose device.
#define kCtlDeviceList 1018
#define kCtlRefresh 1020

// Main panel; the status bar is child 1 of the main window.
#define kCtlStatusBar 1
#define kCtlStart 1021
#define kCtlStop 1022
#define kCtlAbout 1023
#define kCtlSettings 1024
#define kCtlHideWindow 1025
#define kCtlDetectedDevice 1026
#define kCtlDetectedLabel 1027
#define kCtlStatusIcon 1028
#define kCtlStartAutomatically 1036
