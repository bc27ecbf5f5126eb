<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="en">
<context>
    <name>Localizable</name>
    <message>
        <source>Quit</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Connect</translation>
    </message>
    <message>
        <source>Open the %1 folder</source>
        <translation>Open the %1 folder</translation>
    </message>
    <message>
        <source>Go to the %1 website</source>
        <translation>Go to the %1 website</translation>
    </message>
    <message>
        <source>Search</source>
        <translation>Search</translation>
    </message>
    <message>
        <source>Send feedback</source>
        <translation>Send feedback</translation>
    </message>
    <message>
        <source>Sign in with the account %1, or unlink this computer first.</source>
        <translation>Sign in with the account %1, or unlink this computer first.</translation>
    </message>
    <message>
        <source>Notification Center</source>
        <translation>Notification Center</translation>
    </message>
    <message>
        <source>PreferencesMainMenu</source>
        <translation>Preferences…</translation>
    </message>
    <message>
        <source>Open Log Folder</source>
        <translation>Open Log Folder</translation>
    </message>
    <message>
        <source>Application</source>
        <translation>Application</translation>
    </message>
    <message>
        <source>Extension</source>
        <translation>Extension</translation>
    </message>
    <message>
        <source>Refresh the %1 folder</source>
        <translation>Refresh the %1 folder</translation>
    </message>
    <message>
        <source>Are you sure you want to start a full synchronisation?</source>
        <translation>Are you sure you want to start a full synchronisation?</translation>
    </message>
    <message>
        <source>This background process is time consuming</source>
        <translation>This background process is time consuming</translation>
    </message>
    <message>
        <source>Synchronize</source>
        <translation>Synchronize</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Empty trash</source>
        <translation>Empty trash</translation>
    </message>
    <message>
        <source>Are you sure you want to permanently erase the items in the Trash?</source>
        <translation>Are you sure you want to permanently erase the items in the Trash?</translation>
    </message>
    <message>
        <source>You can’t undo this action.</source>
        <translation>You can’t undo this action.</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>An error occurred.</translation>
    </message>
    <message>
        <source>common_error_banished_device</source>
        <translation>This computer has been removed from your account. Sign in again to synchronise it.</translation>
    </message>
    <message>
        <source>error_existing_folder_name</source>
        <translation>A folder with this name already exists.</translation>
    </message>
    <message>
        <source>common_error_expired_token</source>
        <translation>Your session has expired. Please sign in again.</translation>
    </message>
    <message>
        <source>common_error_fileSizeInvalid</source>
        <translation>This file is too big to be synchronised.</translation>
    </message>
    <message>
        <source>common_error_invalidFilename</source>
        <translation>This file name is not allowed.</translation>
    </message>
    <message>
        <source>common_error_max_devices</source>
        <translation>You have reached the maximum number of computers for your account.</translation>
    </message>
    <message>
        <source>common_error_no_item</source>
        <translation>The item could not be found.</translation>
    </message>
    <message>
        <source>error_not_valid_folder_name</source>
        <translation>This folder name is not valid.</translation>
    </message>
    <message>
        <source>common_error_max_waiting_validation</source>
        <translation>This computer is waiting to be validated for your account.</translation>
    </message>
    <message>
        <source>onboarding_intro</source>
        <translation>Welcome to %1: your files, photos and documents, safe in the cloud and always at hand.</translation>
    </message>
    <message>
        <source>onboarding_files</source>
        <translation>Everything you put in your %1 folder is kept in sync and available on all your devices.</translation>
    </message>
    <message>
        <source>onboarding_install</source>
        <translation>%1 lives in the system tray: click its icon to open your folder, follow transfers and change settings.</translation>
    </message>
    <message>
        <source>Go Back</source>
        <translation>Go Back</translation>
    </message>
    <message>
        <source>Skip Tour</source>
        <translation>Skip Tour</translation>
    </message>
    <message>
        <source>Continue</source>
        <translation>Continue</translation>
    </message>
    <message>
        <source>Finish</source>
        <translation>Finish</translation>
    </message>
    <message>
        <source>Preferences</source>
        <translation>Preferences</translation>
    </message>
    <message>
        <source>Account</source>
        <translation>Account</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>Installed version: %1</translation>
    </message>
    <message>
        <source>Check for updates</source>
        <translation>Check for updates</translation>
    </message>
    <message>
        <source>Check automatically available updates</source>
        <translation>Check automatically available updates</translation>
    </message>
    <message>
        <source>Launch %1 at system startup</source>
        <translation>Launch %1 at system startup</translation>
    </message>
    <message>
        <source>Connection information</source>
        <translation>Connection information</translation>
    </message>
    <message>
        <source>You are currently logged as :</source>
        <translation>You are currently logged as :</translation>
    </message>
    <message>
        <source>Unlink this computer</source>
        <translation>Unlink this computer</translation>
    </message>
    <message>
        <source>Are you sure you want to unlink this computer?</source>
        <translation>Are you sure you want to unlink this computer?</translation>
    </message>
    <message>
        <source>This will stop synchronizing your files, but won't delete the files in the folder on this computer.</source>
        <translation>This will stop synchronizing your files, but won't delete the files in the folder on this computer.</translation>
    </message>
    <message>
        <source>Unlink</source>
        <translation>Unlink</translation>
    </message>
    <message>
        <source>Storage</source>
        <translation>Storage</translation>
    </message>
    <message>
        <source>Used</source>
        <translation>Used</translation>
    </message>
    <message>
        <source>Trash</source>
        <translation>Trash</translation>
    </message>
    <message>
        <source>Available</source>
        <translation>Available</translation>
    </message>
    <message>
        <source>All my operations</source>
        <translation>All my operations</translation>
    </message>
    <message>
        <source>Unsynchronized files</source>
        <translation>Unsynchronized files</translation>
    </message>
    <message>
        <source>Date</source>
        <translation>Date</translation>
    </message>
    <message>
        <source>Operation</source>
        <translation>Operation</translation>
    </message>
    <message>
        <source>Name</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>Location</source>
        <translation>Location</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>Information</translation>
    </message>
    <message>
        <source>Pending</source>
        <translation>Pending</translation>
    </message>
    <message>
        <source>In progress</source>
        <translation>In progress</translation>
    </message>
    <message>
        <source>Empty file</source>
        <translation>Empty file</translation>
    </message>
    <message>
        <source>File too big</source>
        <translation>File too big</translation>
    </message>
    <message>
        <source>Invalid filename</source>
        <translation>Invalid filename</translation>
    </message>
    <message>
        <source>Renamed on Server</source>
        <translation>Renamed on Server</translation>
    </message>
    <message>
        <source>Moved on Server</source>
        <translation>Moved on Server</translation>
    </message>
    <message>
        <source>Renamed on Mac</source>
        <translation>Renamed on this computer</translation>
    </message>
    <message>
        <source>Moved on Mac</source>
        <translation>Moved on this computer</translation>
    </message>
    <message>
        <source>New on Server</source>
        <translation>New on Server</translation>
    </message>
    <message>
        <source>Modified on Server</source>
        <translation>Modified on Server</translation>
    </message>
    <message>
        <source>Deleted on Server</source>
        <translation>Deleted on Server</translation>
    </message>
    <message>
        <source>Modified on Mac</source>
        <translation>Modified on this computer</translation>
    </message>
    <message>
        <source>Deleted on Mac</source>
        <translation>Deleted on this computer</translation>
    </message>
    <message>
        <source>Conflicts</source>
        <translation>Conflicts</translation>
    </message>
    <message>
        <source>Downloaded on Mac</source>
        <translation>Downloaded to this computer</translation>
    </message>
    <message>
        <source>Uploaded on Server</source>
        <translation>Uploaded on Server</translation>
    </message>
    <message>
        <source>New on Mac</source>
        <translation>New on this computer</translation>
    </message>
    <message>
        <source>Pending on Mac</source>
        <translation>Pending on this computer</translation>
    </message>
</context>
<context>
    <name>Updater</name>
    <message>
        <source>A new version of %1 is available.</source>
        <translation>A new version of %1 is available.</translation>
    </message>
    <message>
        <source>%1 %2 is available; you have %3. Would you like to open its download page?</source>
        <translation>%1 %2 is available; you have %3. Would you like to open its download page?</translation>
    </message>
    <message>
        <source>Open Download Page</source>
        <translation>Open Download Page</translation>
    </message>
    <message>
        <source>Remind Me Later</source>
        <translation>Remind Me Later</translation>
    </message>
    <message>
        <source>You're up to date!</source>
        <translation>You're up to date!</translation>
    </message>
    <message>
        <source>%1 %2 is currently the newest version available.</source>
        <translation>%1 %2 is currently the newest version available.</translation>
    </message>
    <message>
        <source>Update Error!</source>
        <translation>Update Error!</translation>
    </message>
</context>
</TS>
