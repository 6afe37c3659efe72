#pragma once

struct mosquitto;

// Publish and subscribe reports shared by every program that speaks MQTT.
// They run on the library's network thread and log through a local stream.
void fncbOnPublish(struct mosquitto* client, void* obj, int mid);
// Disconnects the client when no subscription was granted, so the owner sees
// a lost connection instead of a live one that receives nothing.
void fncbOnSubscribe(struct mosquitto* client, void* obj, int mid, int count, const int* grantedQos);
