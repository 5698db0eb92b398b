# Prints an aiortc 1.4.0 offer like the one kept in
# host/tests/webrtc/fixtures/aiortc-1.4.0-offer.sdp (run with /usr/bin/python3).
# The Chromium fixtures come from `node chromium_peer.js offer|offer-abs`.
import asyncio
from aiortc import RTCPeerConnection, RTCConfiguration
from aiortc.rtcrtpsender import RTCRtpSender
async def main():
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    v = pc.addTransceiver("video", direction="recvonly")
    caps = RTCRtpSender.getCapabilities("video")
    prefs = [c for c in caps.codecs if c.mimeType == "video/H264"] + [c for c in caps.codecs if c.mimeType != "video/H264"]
    v.setCodecPreferences(prefs)
    pc.addTransceiver("audio", direction="recvonly")
    pc.createDataChannel("ctl")
    pc.createDataChannel("mouse", ordered=False, maxRetransmits=0)
    await pc.setLocalDescription(await pc.createOffer())
    print(pc.localDescription.sdp, end="")
    await pc.close()
asyncio.run(main())
